// Arbitrary received bytes through the USB camera link's parser and frame
// dispatcher, on a link that waits for the peer's Hello and on one whose peer
// is authenticated. Every violation must end the connection with its reason;
// nothing may crash. The first byte picks the state. One original is expected,
// so announcements, chunks and ends reach the receiver, which stages below a
// temporary home.
#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "usblink/KavroWiredCameraLink.h"
#include "usblink/KavroWiredLinkRole.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace kavro {

class KavroWiredCameraLinkTestAccess {
public:
    static void prepare(KavroWiredCameraLink& link, const QString& accountID, bool authenticated)
    {
        link.m_running = true;
        link.m_accountID = accountID;
        link.m_parser.reset();
        link.m_hello = KavroWiredCameraLink::Hello { QStringLiteral("credential"), QByteArray(32, 'n'),
            QStringLiteral("Computer"), QList<QString> { QString::fromLatin1(KavroWiredCameraLink::previewCapability) } };
        link.m_authenticated = authenticated;
        link.m_remoteHello.reset();
        link.m_remoteCredential.reset();
        link.m_peer.reset();
        // Arbitrary file frames reach the receiver: one transfer is expected
        // (its identities are the all-ones and all-twos UUIDs).
        link.clearIncoming();
        link.m_fileAcks.clear();
        link.m_expected.clear();
        link.m_expected.insert(QUuid(QStringLiteral("11111111-1111-1111-1111-111111111111")),
            QUuid(QStringLiteral("22222222-2222-2222-2222-222222222222")));
        if (authenticated) {
            link.m_remoteHello = KavroWiredCameraLink::Hello { QStringLiteral("credential"), QByteArray(32, 'p'),
                QStringLiteral("Phone"), std::nullopt };
            link.m_peer = KavroWiredPeer { QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000E1"), QStringLiteral("Phone") };
        }
    }
};

namespace {

class FixedRole final : public KavroWiredLinkRole {
public:
    KavroDeviceRole role() const override { return KavroDeviceRole::control; }
};

// Nothing is ever retried or looked up: the harness only feeds bytes.
KavroWiredCameraLink::Options quietOptions()
{
    KavroWiredCameraLink::Options options;
    options.verificationLimit = std::chrono::hours(1);
    options.retryDelay = std::chrono::hours(1);
    options.usbmux.socketPath = QStringLiteral("/nonexistent/usbmuxd");
    options.sandboxed = [] { return true; };
    options.computerName = [] { return QStringLiteral("Computer"); };
    // A finished transfer is measured as nothing, so it fails its check at
    // once and is deleted; the real check would run a probe per input.
    options.validateOriginal = [](QString) -> QCoro::Task<MeasuredOriginal> { co_return MeasuredOriginal {}; };
    return options;
}

// Staging files go below a temporary home, never the user's own.
struct TemporaryHome {
    QTemporaryDir folder;
    TemporaryHome()
    {
        qputenv("HOME", QFile::encodeName(folder.path()));
        qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path() + QStringLiteral("/data")));
    }
};

struct Harness {
    int argc = 1;
    char name[8] = "fuzz";
    char* argv[2] = { name, nullptr };
    TemporaryHome home;
    QCoreApplication app { argc, argv };
    ManualClock clock { Date::fromTimeIntervalSince1970(1'800'000'000.0) };
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    VrelV2Account account { secrets, settings, clock,
        VrelV2Account::Options { std::nullopt, std::nullopt, QStringLiteral("fuzz"),
            EcPrivateKey::generate().publicKey() } };
    FixedRole role;
    KavroWiredCameraLink link { account, role, clock, quietOptions() };
    const QString accountID = QStringLiteral("0A1B2C3D-0000-4000-8000-00000000000A");

    Harness()
    {
        VrelV2AccountSession session;
        session.accountID = accountID;
        session.deviceID = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000D1");
        session.token = QStringLiteral("token");
        account.publishSession(session);
        link.onPacket = [](VrelV2PeerMessage, QString) -> QCoro::Task<void> { co_return; };
        link.onPreview = [](const QUuid&, const QByteArray&, const QString&) {};
        link.onH264Preview = [](const QUuid&, const VrelV2H264PreviewFrame&, const QString&) {};
    }
};

} // namespace
} // namespace kavro

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static kavro::Harness* harness = new kavro::Harness();
    if (size == 0)
        return 0;
    kavro::KavroWiredCameraLinkTestAccess::prepare(harness->link, harness->accountID, (data[0] & 1) != 0);
    harness->link.handleBytes(QByteArray(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    QCoreApplication::processEvents();
    return 0;
}
