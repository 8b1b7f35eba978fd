// Stable camera identifiers read from a /dev and /sys tree built for each case
// the way udev and the kernel lay them out.
#include "base/Crypto.h"
#include "platform/CameraIdentifiers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

// Two USB interface paths under /sys on different ports (1-2 and 1-3), so that two cameras can be
// told apart.
const QString kUsbInterface = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0");
const QString kOtherInterface = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0");

// A /dev and /sys pair in a temporary folder.
class FakeTree {
public:
    // Creates the dev/v4l/by-id, dev/v4l/by-path and sys/class/video4linux folders in a temporary
    // folder that belongs to this tree and is removed with it.
    FakeTree()
    {
        EXPECT_TRUE(m_dir.isValid());
        QDir(m_dir.path()).mkpath(QStringLiteral("dev/v4l/by-id"));
        QDir(m_dir.path()).mkpath(QStringLiteral("dev/v4l/by-path"));
        QDir(m_dir.path()).mkpath(QStringLiteral("sys/class/video4linux"));
    }

    QString dev() const { return m_dir.filePath(QStringLiteral("dev")); }
    QString sys() const { return m_dir.filePath(QStringLiteral("sys")); }

    // A capture node with its class entry, attached to `device` under /sys
    // (none for a virtual camera), with the given index attribute.
    void node(const QString& name, const QString& device, int index = 0)
    {
        // The /dev entry is an empty regular file in place of the device node.
        touch(dev() + QLatin1Char('/') + name);
        const QString classDevice = sys() + QStringLiteral("/devices/virtual/video4linux/") + name;
        const QString entry = sys() + QStringLiteral("/class/video4linux/") + name;
        if (!device.isEmpty()) {
            // For an attached node, the real class folder sits below the device path, the class
            // entry links to it, and its "device" link points back at the device.
            const QString real = sys() + device + QStringLiteral("/video4linux/") + name;
            QDir().mkpath(real);
            QFile::link(real, entry);
            QFile::link(sys() + device, real + QStringLiteral("/device"));
            // The index attribute is written as text with a trailing newline, for example "1\n".
            write(real + QStringLiteral("/index"), QByteArray::number(index) + '\n');
        } else {
            // A virtual node lives under devices/virtual/video4linux and has no device link.
            QDir().mkpath(classDevice);
            QFile::link(classDevice, entry);
        }
    }

    // Removes only the /dev node and the class entry; by-id and by-path links and the real sysfs
    // folders stay, so an old link can still name the removed node.
    void unplug(const QString& name)
    {
        QFile::remove(dev() + QLatin1Char('/') + name);
        QFile::remove(sys() + QStringLiteral("/class/video4linux/") + name);
    }

    // A udev link, relative as udev makes them.
    void link(const QString& folder, const QString& linkName, const QString& target)
    {
        // Removing any existing link first lets a test re-point a link, as the replug test does.
        const QString at = dev() + QStringLiteral("/v4l/") + folder + QLatin1Char('/') + linkName;
        QFile::remove(at);
        ASSERT_TRUE(QFile::link(target, at)) << at.toStdString();
    }

    // Each call makes a new reader over the tree's two roots.
    CameraIdentifiers identifiers() const { return CameraIdentifiers(dev(), sys()); }

private:
    static void touch(const QString& path) { write(path, {}); }
    static void write(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        // An ASSERT in a void helper returns from the helper only, not from the test.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(data);
    }

    QTemporaryDir m_dir;
};

TEST(CameraIdentifiersTest, NamesEachNodeByItsMostStableLink)
{
    // "usb-", 200 characters and "-video-index0" make 217 characters, a name long enough that the
    // scan is expected to replace it with a digest.
    const QString longName = QStringLiteral("usb-") + QString(200, QLatin1Char('x')) + QStringLiteral("-video-index0");
    struct Case {
        const char* name;
        std::function<void(FakeTree&)> build;
        QList<CameraIdentifiers::Node> expected;
    };
    // Each case builds a fresh tree and lists, in order, the nodes scan should return with their
    // identifiers.
    const Case cases[] = {
        {"a by-id link wins over by-path",
         [](FakeTree& t) {
             t.node(QStringLiteral("video0"), kUsbInterface);
             t.link(QStringLiteral("by-id"), QStringLiteral("usb-Acme_Cam_SN123-video-index0"), QStringLiteral("../../video0"));
             t.link(QStringLiteral("by-path"), QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-video-index0"),
                    QStringLiteral("../../video0"));
         },
         {{QStringLiteral("video0"), QStringLiteral("usb-Acme_Cam_SN123-video-index0")}}},
        {"by-path only",
         [](FakeTree& t) {
             t.node(QStringLiteral("video0"), kUsbInterface);
             t.link(QStringLiteral("by-path"), QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-video-index0"),
                    QStringLiteral("../../video0"));
         },
         {{QStringLiteral("video0"), QStringLiteral("pci-0000:00:14.0-usb-0:2:1.0-video-index0")}}},
        {"neither: the device's sysfs path; a second node of it carries its index",
         [](FakeTree& t) {
             // With no udev links, the expected identifier is the device path written under
             // "/sys", not under the temporary folder; the node with index 1 gets a
             // "-video-index1" suffix.
             t.node(QStringLiteral("video0"), kUsbInterface, 0);
             t.node(QStringLiteral("video1"), kUsbInterface, 1);
         },
         {{QStringLiteral("video0"), QStringLiteral("/sys") + kUsbInterface},
          {QStringLiteral("video1"), QStringLiteral("/sys") + kUsbInterface + QStringLiteral("-video-index1")}}},
        {"a virtual camera without a device: its own class entry",
         [](FakeTree& t) { t.node(QStringLiteral("video3"), QString()); },
         {{QStringLiteral("video3"), QStringLiteral("/sys/devices/virtual/video4linux/video3")}}},
        {"links that lead elsewhere than a video node are ignored",
         [](FakeTree& t) {
             t.node(QStringLiteral("video0"), kUsbInterface);
             // These three links lead to a non-video node, to an absolute path, and to a path
             // above dev; only the by-path link resolves to dev/video0.
             t.link(QStringLiteral("by-id"), QStringLiteral("usb-Evil-media"), QStringLiteral("../../media0"));
             t.link(QStringLiteral("by-id"), QStringLiteral("usb-Evil-abs"), QStringLiteral("/etc/hostname"));
             t.link(QStringLiteral("by-id"), QStringLiteral("usb-Evil-outside"), QStringLiteral("../../../video0"));
             t.link(QStringLiteral("by-path"), QStringLiteral("pci-usb-0:2:1.0-video-index0"), QStringLiteral("../../video0"));
         },
         {{QStringLiteral("video0"), QStringLiteral("pci-usb-0:2:1.0-video-index0")}}},
        {"an over-long name becomes a digest",
         [&](FakeTree& t) {
             t.node(QStringLiteral("video0"), kUsbInterface);
             // The expected digest is "v4l-" followed by the first 32 hex characters of the
             // SHA-256 of the name's UTF-8.
             t.link(QStringLiteral("by-id"), longName, QStringLiteral("../../video0"));
         },
         {{QStringLiteral("video0"), QStringLiteral("v4l-") + sha256HexText(longName.toUtf8()).left(32)}}},
        {"nodes in numeric order, each by its own link",
         [](FakeTree& t) {
             // video10 is created and linked before video2, yet video2 is expected first, so the
             // order is numeric, not by creation or by text.
             t.node(QStringLiteral("video10"), kOtherInterface);
             t.node(QStringLiteral("video2"), kUsbInterface);
             t.link(QStringLiteral("by-id"), QStringLiteral("usb-B-video-index0"), QStringLiteral("../../video10"));
             t.link(QStringLiteral("by-id"), QStringLiteral("usb-A-video-index0"), QStringLiteral("../../video2"));
         },
         {{QStringLiteral("video2"), QStringLiteral("usb-A-video-index0")},
          {QStringLiteral("video10"), QStringLiteral("usb-B-video-index0")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTree tree;
        c.build(tree);
        const QList<CameraIdentifiers::Node> nodes = tree.identifiers().scan();
        // Asserting the count stops this case before either list is indexed past its end.
        ASSERT_EQ(nodes.size(), c.expected.size());
        for (qsizetype i = 0; i < nodes.size(); ++i) {
            EXPECT_EQ(nodes[i].nodeName, c.expected[i].nodeName);
            EXPECT_EQ(nodes[i].identifier, c.expected[i].identifier);
            // Every identifier, whether a digest or not, must fit in kMaxCameraIdentifierBytes of
            // UTF-8.
            EXPECT_LE(nodes[i].identifier.toUtf8().size(), CameraIdentifiers::kMaxCameraIdentifierBytes);
        }
    }
}

TEST(CameraIdentifiersTest, ARePluggedCameraKeepsItsIdentifierOnItsNewNode)
{
    FakeTree tree;
    const QString id = QStringLiteral("usb-Acme_Cam_SN123-video-index0");
    tree.node(QStringLiteral("video0"), kUsbInterface);
    tree.link(QStringLiteral("by-id"), id, QStringLiteral("../../video0"));
    // identifierOf is given "/dev/video0" here and the bare "video0" later; both forms are
    // expected to work.
    EXPECT_EQ(tree.identifiers().identifierOf(QStringLiteral("/dev/video0")), id);
    EXPECT_EQ(tree.identifiers().nodeOf(id), QStringLiteral("video0"));

    // Unplugged, another camera takes video0, and the first comes back on video2.
    tree.unplug(QStringLiteral("video0"));
    // video0 now belongs to the other interface, which has no udev link.
    tree.node(QStringLiteral("video0"), kOtherInterface);
    tree.node(QStringLiteral("video2"), kUsbInterface);
    tree.link(QStringLiteral("by-id"), id, QStringLiteral("../../video2"));

    EXPECT_EQ(tree.identifiers().identifierOf(QStringLiteral("video2")), id);
    EXPECT_EQ(tree.identifiers().nodeOf(id), QStringLiteral("video2"));
    // The new occupant of video0 falls back to its own device's sysfs path rather than inheriting
    // the first camera's identifier.
    EXPECT_EQ(tree.identifiers().identifierOf(QStringLiteral("video0")), QStringLiteral("/sys") + kOtherInterface);
    // Neither media0 nor video7 exists as a video node, so both give nothing.
    EXPECT_FALSE(tree.identifiers().identifierOf(QStringLiteral("media0")).has_value());
    EXPECT_FALSE(tree.identifiers().identifierOf(QStringLiteral("video7")).has_value());
}

} // namespace
} // namespace kavro
