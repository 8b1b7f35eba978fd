#pragma once

// The account service as its own process and one computer's real account
// client pointed at it, shared by the service's tests.

#include "account/KavroBrowserSignIn.h"
#include "account/KavroScriptLibrary.h"
#include "account/VrelV2Account.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "base/Json.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AccountServiceProcess.h"
#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslSocket>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace kavro::testing {

// Sets an environment variable for the life of the object, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name)
        , m_saved(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_saved;
    bool m_wasSet;
};

// kavro-account-service with its own XDG_DATA_HOME.
struct ServiceProcess : AccountServiceProcess {
    explicit ServiceProcess(const QString& dataHome, const Placement& placement = {},
                            const QStringList& arguments = {})
        : AccountServiceProcess(QStringLiteral(KAVRO_ACCOUNT_SERVICE_BINARY), dataHome, placement, arguments)
    {
    }
};

// One computer's account client pointed at the service through the settings
// the application reads: the base address, the authority file, the issuer key
// and the sign-in host.
struct Client {
    Client(const ServiceProcess& service, InMemorySecretStore& secrets, InMemorySettingsStore& settings,
           const Clock& clock)
    {
        const ScopedVariable url("KAVRO_VREL_API_URL", service.baseURL.toString().toUtf8());
        const ScopedVariable ca(VrelV2Account::kCaFileEnvironmentVariable, service.caPath.toUtf8());
        const ScopedVariable issuer(VrelV2DeviceTrust::kIssuerKeyEnvironmentVariable, service.issuerKeyText);
        account = std::make_unique<VrelV2Account>(secrets, settings, clock);
        library = std::make_unique<KavroScriptLibrary>(*account, settings);
    }
    std::unique_ptr<VrelV2Account> account;
    std::unique_ptr<KavroScriptLibrary> library;
};

// Signs `account` in as `name` through the service's page in a browser
// (typing the code `pairingCode` gives too, when set). "<no error>", or the error's
// sentence and the pages received; `pages` and `statuses` get the pages and
// their statuses. The browser step gives up after `timeLimit` seconds (a page
// that refused never calls back).
inline QString signInThroughPage(const ServiceProcess& service, VrelV2Account& account, const QString& name,
                                 const Clock& clock, QStringList* pages = nullptr,
                                 std::function<QString()> pairingCode = {},
                                 double timeLimit = KavroWebAuthentication::kTimeLimit,
                                 QList<int>* statuses = nullptr)
{
    const ScopedVariable host(KavroBrowserSignIn::kLaunchHostEnvironmentVariable, service.signInHost.toUtf8());
    ServicePageBrowser browser(service.caPath, name);
    browser.pairingCode = std::move(pairingCode);
    KavroWebAuthentication web([&](const QUrl& url) { return browser.open(url); }, [] { return true; }, clock,
                               timeLimit);
    browser.deliver = [&](const QString& url) { web.deliverCallback(url); };
    QString outcome = QStringLiteral("<no error>");
    try {
        runTask(account.signInWithBrowser(QStringLiteral("Studio computer"),
                                          [&](QUrl url, double deadline) {
                                              return web.authenticate(std::move(url), deadline, {});
                                          }),
                std::chrono::milliseconds(static_cast<qint64>(timeLimit * 1000) + 30'000));
    } catch (const Error& error) {
        outcome = error.message() + QStringLiteral(" | ") + browser.pages.join(QStringLiteral(" | "));
    }
    if (pages)
        *pages += browser.pages;
    if (statuses)
        *statuses += browser.statuses;
    return outcome;
}

// A client of our own on a raw TLS connection to the service (trusting only
// its authority): sends what it is told once encrypted, and notes the reply
// and when the service closed the connection. It connects from `from` (another
// loopback address is another client to the service), and with `encrypt`
// false it never begins its handshake.
struct RawConnection {
    RawConnection(const ServiceProcess& service, QByteArray sending, const QHostAddress& from = {},
                  bool encrypt = true)
    {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(service.caPath));
        socket.setSslConfiguration(tls);
        QObject::connect(&socket, &QSslSocket::encrypted, [this, sending] { socket.write(sending); });
        QObject::connect(&socket, &QSslSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QSslSocket::disconnected, [this] { closedAfterMs = opened.elapsed(); });
        QObject::connect(&socket, &QSslSocket::errorOccurred, [this] {
            if (closedAfterMs < 0)
                closedAfterMs = opened.elapsed();
        });
        opened.start();
        if (!from.isNull()) {
            EXPECT_TRUE(socket.bind(from)) << socket.errorString().toStdString();
        }
        const quint16 port = static_cast<quint16>(service.baseURL.port());
        if (encrypt)
            socket.connectToHostEncrypted(service.baseURL.host(), port);
        else
            socket.connectToHost(service.baseURL.host(), port);
    }
    bool closed() const { return closedAfterMs >= 0; }

    QSslSocket socket;
    QElapsedTimer opened;
    QByteArray received;
    qint64 closedAfterMs = -1;
};

// How `count` real clients fared beside a flood: each sends `request` (one
// answered "Still here.") on a connection of its own, `everyMs` after the
// one before, whether or not those before were answered yet, and from an
// address of its own (127.32.0.1 on, apart from the floods' 127.16/16), as
// real clients are devices of their own: from one address, requests that
// each wait some seconds for their answer would meet the service's bound on
// one source, and a refusal there says nothing of how the service holds up.
// The tally counts those answered within `inTimeMs` and the longest any took
// (answered, or still waiting); each request not answered is a failure of
// the calling test.
struct AnsweredInTime {
    int inTime = 0;
    qint64 longestMs = 0;
};
inline AnsweredInTime realClientsAnswered(const ServiceProcess& service, const QByteArray& request, int count,
                                          qint64 everyMs, qint64 inTimeMs)
{
    QElapsedTimer during;
    during.start();
    std::vector<std::unique_ptr<RawConnection>> requests;
    for (int i = 0; i < count; ++i) {
        spinUntil([&] { return during.elapsed() >= i * everyMs; }, std::chrono::milliseconds(everyMs));
        requests.push_back(std::make_unique<RawConnection>(service, request, QHostAddress(quint32(0x7f200001 + i))));
    }
    // The bound only keeps a locked-out service from holding the test.
    spinUntil([&] { return std::all_of(requests.begin(), requests.end(), [](const auto& c) { return c->closed(); }); },
              std::chrono::seconds(20) + std::chrono::milliseconds(inTimeMs));
    AnsweredInTime tally;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const RawConnection& connection = *requests[i];
        const bool ok = connection.received.startsWith("HTTP/1.1 200 ") && connection.received.contains("Still here.");
        EXPECT_TRUE(ok) << "request " << i << " after " << connection.closedAfterMs
                        << " ms: " << connection.received.left(100).toStdString();
        tally.inTime += ok && connection.closedAfterMs < inTimeMs;
        tally.longestMs = std::max(tally.longestMs, ok ? connection.closedAfterMs : connection.opened.elapsed());
    }
    return tally;
}

// One request from the address `from` on a connection of its own:
// the reply's status and body (status 0 when none came).
inline std::pair<int, QByteArray> exchange(const ServiceProcess& service, const QHostAddress& from,
                                           const QByteArray& method, const QByteArray& path, const QByteArray& body)
{
    const QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    RawConnection connection(service, request, from);
    EXPECT_TRUE(spinUntil([&] { return connection.closed(); }));
    const QByteArray& received = connection.received;
    const qsizetype headEnd = received.indexOf("\r\n\r\n");
    if (!received.startsWith("HTTP/1.1 ") || headEnd < 0)
        return {0, received};
    return {received.mid(9, 3).toInt(), received.mid(headEnd + 4)};
}

// Opens a sign-in attempt from `from` as the application does (a challenge,
// then the signed start): the start's status, or the challenge's refusal.
inline int openSignIn(const ServiceProcess& service, const QHostAddress& from)
{
    const auto [challengeStatus, challengeBody] = exchange(service, from, "POST", "/api/auth/challenge", "{}");
    if (challengeStatus != 200)
        return challengeStatus;
    const nlohmann::json challenge = nlohmann::json::parse(challengeBody.toStdString());
    const KavroBrowserSignIn::StartRequest start = KavroBrowserSignIn::signedStart(
        QString::fromStdString(challenge["id"]), QString::fromStdString(challenge["nonce"]), QStringLiteral("Flood"),
        EcPrivateKey::generate());
    return exchange(service, from, "POST", "/api/auth/kavro-web/start", JsonWriter::encode(start)).first;
}
} // namespace kavro::testing
