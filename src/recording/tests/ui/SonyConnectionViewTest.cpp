// The Sony connection view on the real camera service and its real Sony
// session: scripted description reads and searches, USB devices from a fake
// browser, one connection to the PTP/IP camera simulator on loopback, and
// typed addresses the session's own address check refuses.
#include "recording/ui/KavroSonyConnectionView.h"

#include "camera/tests/SonyCameraServiceTestSupport.h"
#include "style/KavroDisclosure.h"

#include <QtNetwork/QTcpServer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using cameratest::Access;
using cameratest::Phase;
using cameratest::spinUntil;
using SessionAccess = SonyCameraSessionTestAccess;

// A still-image device on USB of which only the name and identity matter.
class NamedUsbDevice final : public UsbPtpDevice {
public:
    NamedUsbDevice(QString name, QString identifier) : m_name(std::move(name)), m_identifier(std::move(identifier)) {}
    quint16 vendorID() const override { return SonyUSBDiscovery::sonyVendorID; }
    quint16 productID() const override { return 0x0da7; }
    QString name() const override { return m_name; }
    QString identifier() const override { return m_identifier; }
    std::optional<QString> serialNumber() const override { return std::nullopt; }
    void requestOpenSession(OpenCompletion completion) override
    {
        ++opens;
        completion(std::make_exception_ptr(SonyCameraError(SonyCameraError::Kind::closed)));
    }
    void requestSendPTPCommand(QByteArray, std::optional<QByteArray>, qint64, CommandCompletion completion) override
    {
        completion(std::make_exception_ptr(SonyCameraError(SonyCameraError::Kind::closed)));
    }
    void requestCloseSession() override {}

    int opens = 0;

private:
    QString m_name;
    QString m_identifier;
};

SonyDiscoveredCamera describedCamera(const QString& id, const QString& name)
{
    SonyDiscoveredCamera camera = SessionAccess::simulatedCamera();
    camera.id = id;
    camera.name = name;
    return camera;
}

QStringList titles(const QList<QPushButton*>& rows)
{
    QStringList result;
    for (const QPushButton* row : rows)
        result.append(row->accessibleName());
    return result;
}

class SonyConnectionViewTest : public cameratest::CameraServiceTest {
protected:
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void SetUp() override
    {
        // No state poll after a connection: every exchange is the test's.
        sonyConfiguration.pollInterval = -1.0;
        cameratest::CameraServiceTest::SetUp();
        // The service again, with a USB browser the test keeps.
        service.reset();
        drainEventLoop();
        auto devices = std::make_unique<FakeUsbPtpDeviceBrowser>();
        browser = devices.get();
        KavroCameraService::Options options;
        options.sonySleeper = &sleeper;
        options.sonyConfiguration = sonyConfiguration;
        service = std::make_unique<KavroCameraService>(account, settings, clock, fake, permissions, std::move(devices),
                                                       options);
        Access::setSource(*service, cameratest::Source::sony);
    }

    void TearDown() override
    {
        view.reset();
        cameratest::CameraServiceTest::TearDown();
    }

    KavroSonyConnectionView& make()
    {
        view = std::make_unique<KavroSonyConnectionView>(*service);
        view->resize(360, 480);
        view->show();
        QCoreApplication::processEvents();
        return *view;
    }
    SonyCameraSession& sony() { return service->sony(); }
    void typeAddress(const QString& text)
    {
        view->addressField()->clear();
        QTest::keyClicks(view->addressField(), text);
    }
    bool shows(QWidget* widget) const { return widget->isVisibleTo(view.get()); }

    FakeUsbPtpDeviceBrowser* browser = nullptr;
    std::unique_ptr<KavroSonyConnectionView> view;
};

// "Connect Sony": the completed address goes to the session; a camera it
// does not describe ends the sequence before any connection is tried.
TEST_F(SonyConnectionViewTest, AnAddressThatDescribesNoCameraEndsTheSequence)
{
    QList<QUrl> read;
    sony().setCameraReader([&read](QUrl url, double, CancellationToken) -> QCoro::Task<SonyDiscoveredCamera> {
        read.append(url);
        throw SonyCameraError(SonyCameraError::Kind::invalidDescriptor);
        co_return SonyDiscoveredCamera {};
    });
    KavroSonyConnectionView& v = make();
    EXPECT_FALSE(v.connectButton()->isEnabled()) << "an empty field";
    typeAddress(QStringLiteral("   "));
    EXPECT_TRUE(v.connectButton()->isEnabled()) << "blanks are text";
    typeAddress(QStringLiteral(" 192.168.1.2 "));
    QTest::keyClick(v.addressField(), Qt::Key_Return);
    QCoreApplication::processEvents();
    EXPECT_TRUE(read.isEmpty()) << "Return starts nothing";

    v.connectButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !v.isResolving(); }));
    EXPECT_EQ(read, QList<QUrl>{QUrl(QStringLiteral("http://192.168.1.2/dd.xml"))});
    // The connect would have read the description again, cleared the error
    // and moved on to connecting.
    EXPECT_EQ(sony().phase(), SonyConnectionPhase::failed);
    ASSERT_TRUE(sony().lastError().has_value());
    EXPECT_TRUE(shows(v.errorLabel()));
    EXPECT_EQ(v.errorLabel()->text(), *sony().lastError());
    EXPECT_FALSE(shows(v.progressIndicator()));
    EXPECT_TRUE(v.connectButton()->isEnabled());
}

// While the session works, everything that starts work on the wire waits;
// the discovered-camera rows stay usable. Rows follow the USB devices and the
// discovered cameras, names shown literally and cut instead of widening.
TEST_F(SonyConnectionViewTest, RowsAndEnableRules)
{
    const QString longName = QString(52, QLatin1Char('W')) + QStringLiteral("<b>a&b</b>");
    sony().setCameraScanner([](CancellationToken) -> QCoro::Task<QList<QUrl>> {
        co_return QList<QUrl>{QUrl(QStringLiteral("http://192.168.1.20/dd.xml")),
                              QUrl(QStringLiteral("http://192.168.1.21/dd.xml"))};
    });
    sony().setCameraReader([longName](QUrl url, double, CancellationToken) -> QCoro::Task<SonyDiscoveredCamera> {
        const bool first = url.host() == QStringLiteral("192.168.1.20");
        co_return describedCamera(url.host(), first ? QStringLiteral("ILCE-7M4") : longName);
    });
    KavroSonyConnectionView& v = make();
    EXPECT_TRUE(shows(v.connectFace()));
    EXPECT_FALSE(v.wifiGroup()->isExpanded());
    v.wifiGroup()->titleButton()->click();
    EXPECT_TRUE(v.wifiGroup()->isExpanded());

    auto named = std::make_shared<NamedUsbDevice>(QStringLiteral("ILCE-7M4"), QStringLiteral("1-2"));
    auto unnamed = std::make_shared<NamedUsbDevice>(QString(), QStringLiteral("1-3"));
    browser->attach(named);
    browser->attach(unnamed);
    v.findUSBButton()->click();
    ASSERT_TRUE(spinUntil([&] { return v.usbRows().size() == 2; }));
    EXPECT_EQ(titles(v.usbRows()), (QStringList{QStringLiteral("ILCE-7M4"), QStringLiteral("Sony USB camera")}));
    EXPECT_EQ(v.usbStatusLabel()->text(), service->sonyUSB().status());

    v.discoverButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !sony().isBusy() && v.cameraRows().size() == 2; }));
    EXPECT_EQ(titles(v.cameraRows()), (QStringList{QStringLiteral("ILCE-7M4"), longName}));
    QPushButton* longRow = v.cameraRows().at(1);
    EXPECT_LE(longRow->sizeHint().width(), KavroSonyConnectionView::rowNameWidth + 60);
    EXPECT_FALSE(longRow->text().contains(QStringLiteral("</b>"))) << "cut, not widened";
    EXPECT_TRUE(longRow->text().startsWith(QString(8, QLatin1Char('W'))));
    EXPECT_EQ(longRow->toolTip(), longName.toHtmlEscaped());
    EXPECT_LE(v.minimumSizeHint().width(), 360);

    typeAddress(QStringLiteral("192.168.1.2"));
    SessionAccess::setBusy(sony(), true);
    emit service->changed();
    EXPECT_FALSE(v.findUSBButton()->isEnabled());
    EXPECT_FALSE(v.usbRows().at(0)->isEnabled());
    EXPECT_FALSE(v.usbRows().at(1)->isEnabled());
    EXPECT_FALSE(v.connectButton()->isEnabled());
    EXPECT_FALSE(v.discoverButton()->isEnabled());
    EXPECT_TRUE(v.cameraRows().at(0)->isEnabled());
    EXPECT_TRUE(shows(v.progressIndicator()));

    SessionAccess::setBusy(sony(), false);
    emit service->changed();
    EXPECT_TRUE(v.findUSBButton()->isEnabled());
    EXPECT_TRUE(v.connectButton()->isEnabled());
    EXPECT_FALSE(shows(v.progressIndicator()));

    // A USB row hands its own device to the session.
    v.usbRows().at(1)->click();
    ASSERT_TRUE(spinUntil([&] { return unnamed->opens == 1 && !sony().isBusy(); }));
    EXPECT_EQ(named->opens, 0);
}

// One whole run on the simulator: the typed address read, the camera it
// describes connected, the connected face, "Disconnect Sony" held back while
// the camera service is busy, then disconnected.
TEST_F(SonyConnectionViewTest, ConnectsTheSimulatedCameraAndDisconnects)
{
    // Listening first: the service's Sony session takes the simulator's port.
    PtpIpCameraSimulator camera;
    ASSERT_TRUE(cameratest::aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
    SetUp();

    QList<QUrl> read;
    sony().setCameraReader([&read](QUrl url, double, CancellationToken) -> QCoro::Task<SonyDiscoveredCamera> {
        read.append(url);
        co_return SessionAccess::simulatedCamera(false);
    });
    KavroSonyConnectionView& v = make();
    typeAddress(QStringLiteral("192.168.122.20:64321"));
    v.connectButton()->click();
    EXPECT_TRUE(v.isResolving());
    EXPECT_FALSE(v.connectButton()->isEnabled()) << "one sequence at a time";
    EXPECT_TRUE(shows(v.progressIndicator()));
    ASSERT_TRUE(spinUntil([&] { return !v.isResolving(); }, std::chrono::seconds(20)));
    // The typed address, then the described camera's own, read again by the connect.
    const QUrl typed(QStringLiteral("http://192.168.122.20:64321/dd.xml"));
    EXPECT_EQ(read, (QList<QUrl>{typed, SessionAccess::simulatedCamera().descriptorURL}));
    ASSERT_EQ(sony().phase(), SonyConnectionPhase::connected) << sony().lastError().value_or(QString()).toStdString();
    EXPECT_TRUE(shows(v.connectedFace()));
    EXPECT_FALSE(shows(v.connectFace()));
    EXPECT_FALSE(shows(v.progressIndicator()));
    EXPECT_FALSE(shows(v.errorLabel()));

    Access::setPhase(*service, Phase::recording);
    emit service->changed();
    EXPECT_FALSE(sony().isBusy());
    EXPECT_FALSE(v.disconnectButton()->isEnabled());
    Access::setPhase(*service, Phase::ready);
    emit service->changed();
    ASSERT_TRUE(v.disconnectButton()->isEnabled());
    v.disconnectButton()->click();
    ASSERT_TRUE(spinUntil([&] { return sony().phase() == SonyConnectionPhase::disconnected; }));
    EXPECT_TRUE(shows(v.connectFace()));
    drainEventLoop();
}

// Typed addresses the session's address check refuses: another scheme, a
// user name, this machine, a host outside the local network. None is
// fetched (a listener on loopback sees no connection) and each refusal shows.
TEST_F(SonyConnectionViewTest, RefusedAddressesAreNotFetchedAndTheRefusalShows)
{
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        ++connections;
        delete listener.nextPendingConnection();
    });
    const QString port = QString::number(listener.serverPort());
    KavroSonyConnectionView& v = make();
    for (const QString& typed : {QStringLiteral("ftp://127.0.0.1:") + port + QStringLiteral("/dd.xml"),
                                 QStringLiteral("file:///etc/passwd"),
                                 QStringLiteral("http://user@127.0.0.1:") + port + QStringLiteral("/dd.xml"),
                                 QStringLiteral("127.0.0.1:") + port, QStringLiteral("203.0.113.7"),
                                 QStringLiteral("http://user:secret@192.168.1.2/dd.xml")}) {
        SCOPED_TRACE(typed.toStdString());
        typeAddress(typed);
        v.connectButton()->click();
        ASSERT_TRUE(spinUntil([&] { return !v.isResolving(); }));
        ASSERT_TRUE(sony().lastError().has_value());
        EXPECT_TRUE(shows(v.errorLabel()));
        EXPECT_EQ(v.errorLabel()->text(), *sony().lastError());
        EXPECT_NE(sony().phase(), SonyConnectionPhase::connected);
    }
    QTest::qWait(50);
    EXPECT_EQ(connections, 0);
}

} // namespace
} // namespace kavro
