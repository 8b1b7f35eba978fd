// The USB setup guide over a fake of the USB link's published fields; the
// network settings program it starts is caught instead of started.
#include "recording/ui/KavroWiredSetupView.h"

#include "recording/KavroWiredLinkStatus.h"
#include "style/KavroDisclosure.h"

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>

namespace kavro {
namespace {

class FakeWiredLink final : public KavroWiredLinkStatus {
public:
    QString status() const override { return statusText; }
    bool running() const override { return true; }
    bool usesUSBNetwork() const override { return network; }
    void set(QString text, bool usesNetwork)
    {
        statusText = std::move(text);
        network = usesNetwork;
        emit changed();
    }

    QString statusText = QStringLiteral("Waiting for a USB camera.");
    bool network = false;
};

QStringList visibleTexts(const QWidget& widget)
{
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>())
        if (label->isVisibleTo(&widget) && !label->text().isEmpty())
            texts.append(label->text());
    return texts;
}

const QString kSignIn = QStringLiteral("Sign in to the same Kavro Vrel account on your iPhone and set its role to "
                                       "Camera. Connect its USB cable and tap Trust when asked.");
const QString kHotspot = QStringLiteral("Turn on Personal Hotspot on the iPhone. In this computer's network settings, "
                                        "check that iPhone USB is connected. Keep Kavro Vrel open on the iPhone.");
const QString kSupport =
    QStringLiteral("This USB network requires Personal Hotspot support. A cellular iPad can use the same setup.");
const QString kAppears =
    QStringLiteral("Your camera appears in the camera menu after both devices verify the connection.");

TEST(WiredSetupViewTest, HotspotTextsAndStatusFollowTheLink)
{
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    FakeWiredLink link;
    KavroWiredSetupView view(link);
    view.resize(360, 400);
    view.show();
    EXPECT_FALSE(view.group()->isExpanded());
    EXPECT_EQ(view.group()->titleButton()->text(), QStringLiteral("Connect an iPhone with USB"));
    EXPECT_TRUE(visibleTexts(view).isEmpty()) << "collapsed";
    view.group()->titleButton()->click();
    ASSERT_TRUE(view.group()->isExpanded());

    const QString status = QStringLiteral("Connected to <i>iPhone</i> over USB");
    const struct {
        bool network;
        QStringList expected;
    } rows[] = {
        {false, {kSignIn, kAppears, status}},
        {true, {kSignIn, kHotspot, kSupport, kAppears, status}},
        {false, {kSignIn, kAppears, status}},
    };
    for (const auto& row : rows) {
        link.set(status, row.network);
        EXPECT_EQ(visibleTexts(view), row.expected) << row.network;
    }
    EXPECT_EQ(view.statusLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(view.settingsButton()->text(), QStringLiteral("Open network settings"));
}

TEST(WiredSetupViewTest, TheButtonOpensThisComputersNetworkSettingsWhenTheDesktopHasThem)
{
    const NetworkSettingsProgram gnome {QStringLiteral("/usr/bin/gnome-control-center"), {QStringLiteral("network")}};
    for (const std::optional<NetworkSettingsProgram>& settings : {std::optional(gnome), std::optional<NetworkSettingsProgram>()}) {
        SCOPED_TRACE(settings ? "a settings program" : "none");
        FakeWiredLink link;
        QList<NetworkSettingsProgram> opened;
        KavroWiredSetupView view(link, settings, [&](const NetworkSettingsProgram& program) {
            opened.append(program);
            return true;
        });
        view.show();
        view.group()->setExpanded(true);
        EXPECT_EQ(view.settingsButton()->isVisibleTo(&view), settings.has_value());
        if (!settings)
            continue;
        EXPECT_EQ(view.settingsButton()->toolTip(), QStringLiteral("/usr/bin/gnome-control-center network"));
        view.settingsButton()->click();
        EXPECT_EQ(opened, QList<NetworkSettingsProgram> {gnome});
    }
}

} // namespace
} // namespace kavro

