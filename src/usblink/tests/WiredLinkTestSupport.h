/*
 * Shared fixture for wired-link tests, pairing a real account client and link with fakes the test
 * controls. SetUp stores a device key and a session the fake service knows, builds the account
 * client against that service, and has the fake daemon hand each accepted socket to DeviceEnds. A
 * test calls makeLink (with options() or an edited copy) before start(). makeLink records each new
 * link status in order and sets frameInterceptor so incoming frames are appended to `frames`. The
 * test then takes a DeviceSide from DeviceEnds and acts as the phone, writing encoded frames and
 * reading the parsed ones the link sends back.
 */
#pragma once

// A USB camera link over the real account client (signed in against the fake
// account service), a fake role, a fake usbmuxd whose accepted connections
// become device sides the test drives, fake interfaces and a fake path.

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "base/Json.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/FakeAccountService.h"
#include "testing/FakeNetworkPath.h"
#include "testing/FakeUsbmuxd.h"
#include "usblink/KavroWiredCameraLink.h"
#include "usblink/KavroWiredLinkRole.h"

#include <QtCore/QHash>
#include <QtCore/QScopeGuard>
#include <QtCore/QSet>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

// Reaches the link's transfer state the way the original transfer sets it:
// an identifier in the outgoing set while an original moves.
class KavroWiredCameraLinkTestAccess {
public:
    static void beginOutgoingOriginal(KavroWiredCameraLink& link, const QUuid& transferID)
    {
        link.m_outgoingOriginals.insert(transferID);
    }
    static void endOutgoingOriginal(KavroWiredCameraLink& link, const QUuid& transferID)
    {
        link.m_outgoingOriginals.remove(transferID);
    }
    // The dispatcher, for tests that watch the frames on their way in.
    // (called from the interceptor, which steps aside meanwhile).
    static void dispatch(KavroWiredCameraLink& link, const CamLinkFrame::Message& frame)
    {
        // The interceptor is moved out, so the link holds none while handleFrame runs. The scope
        // guard moves it back on every exit path, exceptions included.
        auto interceptor = std::exchange(link.frameInterceptor, nullptr);
        const auto restore = qScopeGuard([&] { link.frameInterceptor = std::move(interceptor); });
        link.handleFrame(frame);
    }
};

} // namespace kavro

namespace kavro::testing {

using namespace std::chrono_literals;

class FakeWiredLinkRole final : public KavroWiredLinkRole {
public:
    KavroDeviceRole value = KavroDeviceRole::control;
    KavroDeviceRole role() const override { return value; }
    void set(KavroDeviceRole role)
    {
        // The value is set before changed is emitted, so a handler that reads role() sees the new
        // role.
        value = role;
        emit changed();
    }
};

// Interfaces as a fake sysfs tree would give them.
class FakeInterfaceSource final : public NetworkInterfaceSource {
public:
    QList<NetworkInterfaceEntry> entries;
    QSet<QString> usb;
    QHash<QString, NetworkIPv4State> states;
    // It is mutable because interfaces() is const, and it counts every call. Tests compare two
    // readings to tell that the link scanned again.
    mutable std::atomic<int> reads { 0 };

    // One USB Ethernet interface whose router is `router`.
    void addUsbEthernet(const QString& name, const QString& router)
    {
        // Indexes follow list position plus one: the first interface added gets 1 and the second
        // gets 2.
        entries.append({ name, int(entries.size()) + 1, NetworkInterfaceType::ethernet });
        usb.insert(name);
        states.insert(name, { name, router });
    }

    QList<NetworkInterfaceEntry> interfaces() const override
    {
        ++reads;
        return entries;
    }
    bool isBelowUsbDevice(const QString& name) const override { return usb.contains(name); }
    std::optional<NetworkIPv4State> ipv4State(const QString& name) const override
    {
        const auto found = states.find(name);
        // An unknown name gives no IPv4 state rather than an empty one.
        return found == states.end() ? std::nullopt : std::optional(*found);
    }
};

// The phone's side of one byte stream to the link.
class DeviceSide {
public:
    explicit DeviceSide(int fd)
        : m_fd(fd)
    {
    }
    ~DeviceSide() { close(); }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

    int fd() const { return m_fd; }
    void write(const QByteArray& bytes) const
    {
        // send may take only part of the buffer, so the loop resumes at `offset` until every byte
        // is out. MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        // ASSERT_GT then ends the write and fails the test.
        qsizetype offset = 0;
        while (offset < bytes.size()) {
            const ssize_t sent = ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
            ASSERT_GT(sent, 0);
            offset += sent;
        }
    }
    // Writes `bytes` and ends the stream in one go.
    void writeAndEnd(const QByteArray& bytes) const
    {
        write(bytes);
        ::shutdown(m_fd, SHUT_WR);
    }
    void close()
    {
        // fd becomes -1 after the first close, so a second close and the destructor do nothing.
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }
    // Takes what has arrived, without blocking.
    void pump()
    {
        char buffer[65536];
        // It reads until the socket would block. A count of 0 (the link shut down) or any error
        // other than EAGAIN, EWOULDBLOCK or EINTR marks the stream ended. EINTR only stops this
        // pass.
        while (m_fd >= 0) {
            const ssize_t count = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count > 0) {
                m_parser.append(QByteArray(buffer, count));
                continue;
            }
            if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                m_ended = true;
            break;
        }
        // Only complete frames leave the parser. A frame split across reads waits there until its
        // remaining bytes arrive in a later pump.
        while (auto frame = m_parser.next())
            m_frames.append(*frame);
    }
    const QList<CamLinkFrame::Message>& frames()
    {
        pump();
        return m_frames;
    }
    // The link closed its side.
    bool ended()
    {
        pump();
        return m_ended;
    }

private:
    int m_fd;
    CamLinkFrame::Parser m_parser;
    QList<CamLinkFrame::Message> m_frames;
    bool m_ended = false;
};

// Collects the sockets the fake daemon hands to the device.
class DeviceEnds {
public:
    FakeUsbmuxd::DeviceEnd handler()
    {
        // The mutex guards the list, and notify_all wakes waitFor, because the daemon may call
        // this away from the thread that waits.
        return [this](int fd) {
            std::lock_guard lock(m_mutex);
            m_fds.append(fd);
            m_arrived.notify_all();
        };
    }
    qsizetype count() const
    {
        std::lock_guard lock(m_mutex);
        return m_fds.size();
    }
    // Waits without running the event loop.
    bool waitFor(qsizetype count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(m_mutex);
        // The predicate also counts sockets that arrived before the wait began. It returns false
        // if `count` is not reached within the timeout.
        return m_arrived.wait_for(lock, timeout, [&] { return m_fds.size() >= count; });
    }
    // The `index`th device side, running the event loop until it is there.
    std::unique_ptr<DeviceSide> take(qsizetype index)
    {
        // spinUntil keeps the event loop running while it waits, so the link can make progress.
        // `index` is zero-based, so take(0) needs one socket. The returned DeviceSide closes the
        // fd when destroyed.
        if (!spinUntil([&] { return count() > index; }, 5s))
            return nullptr;
        std::lock_guard lock(m_mutex);
        return std::make_unique<DeviceSide>(m_fds.at(index));
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    QList<int> m_fds;
};

inline QByteArray usbDevice(int id)
{
    // A usbmuxd-style device dictionary. usbDevice(3) gives DeviceID 3, connection type USB and
    // serial number serial-3.
    return "<dict><key>DeviceID</key><integer>" + QByteArray::number(id)
        + "</integer><key>Properties</key><dict><key>ConnectionType</key><string>USB</string>"
          "<key>SerialNumber</key><string>serial-"
        + QByteArray::number(id) + "</string></dict></dict>";
}

class WiredLinkTest : public ::testing::Test {
protected:
    static constexpr auto kComputerName = "Test Computer";
    static inline const QString kDisconnected = QStringLiteral("USB disconnected. Camera originals are retained.");
    static inline const QString kVerifying = QStringLiteral("Verifying the connected device…");
    static inline const QString kPlugIn =
        QStringLiteral("Plug in an unlocked iPhone/iPad in Camera mode. USB hotspot also works.");
    static inline const QString kHotspot = QStringLiteral(
        "For USB, enable Personal Hotspot on the iPhone, Trust this computer, and open Kavro Vrel in Camera mode.");

    void SetUp() override
    {
        // The key and a session that the service already knows are stored first, so the account
        // client starts signed in.
        secrets.write(keychain(), QStringLiteral("deviceKey"), deviceKey.rawRepresentation());
        session = sessionFor(QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A"));
        secrets.write(keychain(), QStringLiteral("session"), JsonWriter::encode(session));
        VrelV2Account::Options accountOptions;
        accountOptions.baseURL = service.baseURL();
        accountOptions.sslConfiguration = service.clientConfiguration();
        accountOptions.issuerKey = service.minter().issuerKey();
        account = std::make_unique<VrelV2Account>(secrets, settings, clock, accountOptions);
        daemon.setDeviceEnd(devices.handler());
    }

    static QString keychain() { return QString::fromLatin1(VrelV2Account::kKeychainService); }

    // A session of this device on `accountID`, known to the service.
    VrelV2AccountSession sessionFor(const QString& accountID)
    {
        service.registerDevice(accountID, kDeviceID, QStringLiteral("Mac"), deviceKey.publicKey());
        return service.createSession(accountID, kDeviceID);
    }

    KavroWiredCameraLink::Options options()
    {
        KavroWiredCameraLink::Options o;
        // Short limits and delays keep retry and timeout paths within a test's waiting time.
        o.verificationLimit = 2s;
        o.retryDelay = 100ms;
        o.usbmux = UsbmuxOptions { daemon.socketPath(), 300ms };
        o.sandboxed = [] { return false; };
        o.computerName = [] { return QString::fromLatin1(kComputerName); };
        o.interfaceSource = interfaces;
        o.pathSource = paths;
        return o;
    }

    void makeLink(KavroWiredCameraLink::Options o)
    {
        link = std::make_unique<KavroWiredCameraLink>(*account, role, clock, std::move(o));
        // The link is the connection's context, so the lambda is dropped along with the link. Only
        // a status that differs from the last one is recorded: changes "A", "A", "B" give ["A",
        // "B"].
        QObject::connect(link.get(), &KavroWiredCameraLink::changed, link.get(), [this] {
            if (statuses.isEmpty() || statuses.last() != link->status())
                statuses.append(link->status());
        });
        link->frameInterceptor = [this](const CamLinkFrame::Message& frame) { frames.append(frame); };
    }
    void makeLink() { makeLink(options()); }

    // It runs the link's start task for up to 10s.
    void start() { runTask(link->start(), 10s); }

    // The number of POST devices/credential requests the fake service has received.
    int credentialRequests() const { return service.requestCount("POST", QStringLiteral("devices/credential")); }
    int daemonRequests() const { return int(daemon.requests().size()); }

    bool waitForStatus(const QString& status, std::chrono::milliseconds timeout = 5s)
    {
        return spinUntil([&] { return link->status() == status; }, timeout);
    }

    static QByteArray frame(CamLinkFrameType type, const QByteArray& payload)
    {
        return CamLinkFrame::encode(type, payload);
    }

    static inline const QString kDeviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000D1");

    // Members are built in declaration order, so the clock exists before the service that takes
    // it. The stores come before the account client, and the link is destroyed before the account,
    // role and daemon it was built with.
    ManualClock clock { Date::fromTimeIntervalSince1970(1'800'000'000.0) };
    FakeAccountService service { clock };
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    EcPrivateKey deviceKey = EcPrivateKey::generate();
    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
    FakeWiredLinkRole role;
    FakeUsbmuxd daemon;
    DeviceEnds devices;
    std::shared_ptr<FakeInterfaceSource> interfaces = std::make_shared<FakeInterfaceSource>();
    std::shared_ptr<FakeNetworkPathSource> paths = std::make_shared<FakeNetworkPathSource>();
    std::unique_ptr<KavroWiredCameraLink> link;
    QStringList statuses;
    QList<CamLinkFrame::Message> frames;
};

} // namespace kavro::testing
