// The account service as its own process, started on port 0 with a fresh
// data folder, used by the real account client: browser sign-in through the
// service's page, scripts, a device credential checked by device trust, sign
// out, account deletion, and a restart that keeps the state.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceServer.h"
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "base/ConnectionAdmission.h"
#include "base/Json.h"
#include "testing/BuildSlowdown.h"
#include "testing/ConnectionFlood.h"
#include "testing/ProcessUsage.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace kavro::testing {
namespace {

// `count` connections from the loopback address `from` that never ask
// anything (TLS ones finish their handshake and stay silent, the others never
// begin it), each opened again once the service closed it.
class IdleFlood {
public:
    IdleFlood(const ServiceProcess& service, const QString& from, int count, bool encrypt)
        : m_service(service)
        , m_from(from)
        , m_encrypt(encrypt)
        , m_closes(count, 0)
    {
        for (int i = 0; i < count; ++i)
            m_held.push_back(open());
    }

    // Opens again those the service closed.
    void renew()
    {
        for (std::size_t i = 0; i < m_held.size(); ++i) {
            if (m_held[i]->closed()) {
                ++m_closes[i];
                m_held[i] = open();
            }
        }
    }
    // Each connection was let in (for TLS ones: its handshake done) or
    // closed at least once.
    bool settled() const
    {
        for (std::size_t i = 0; i < m_held.size(); ++i) {
            if (m_closes[i] == 0 && !m_held[i]->closed() && !(m_encrypt && m_held[i]->socket.isEncrypted()))
                return false;
        }
        return true;
    }

private:
    std::unique_ptr<RawConnection> open()
    {
        return std::make_unique<RawConnection>(m_service, QByteArray(), m_from, m_encrypt);
    }

    const ServiceProcess& m_service;
    QHostAddress m_from;
    bool m_encrypt;
    std::vector<std::unique_ptr<RawConnection>> m_held;
    std::vector<int> m_closes;
};

// Idle floods from other clients, run on a thread of their own: the client
// under test does its TLS on this test's thread, which the floods' hundreds
// of connections a second would otherwise hold up (in the sanitizer build,
// past the service's handshake limit), so that the test would measure its
// own thread rather than the service.
class FloodThread {
public:
    struct Source {
        const char* from;
        int count;
        bool encrypt;
    };

    FloodThread(const ServiceProcess& service, const std::vector<Source>& sources)
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        onFloodThread([&] {
            for (const Source& source : sources)
                m_floods.push_back(
                    std::make_unique<IdleFlood>(service, QString::fromLatin1(source.from), source.count, source.encrypt));
            m_renewing = std::make_unique<QTimer>();
            QObject::connect(m_renewing.get(), &QTimer::timeout, [this] {
                for (const auto& flood : m_floods)
                    flood->renew();
            });
            m_renewing->start(200);
        });
    }
    ~FloodThread()
    {
        onFloodThread([&] {
            m_renewing.reset();
            m_floods.clear();
        });
        m_thread.quit();
        m_thread.wait();
    }

    bool settled()
    {
        bool all = false;
        onFloodThread([&] {
            all = std::all_of(m_floods.begin(), m_floods.end(), [](const auto& flood) { return flood->settled(); });
        });
        return all;
    }

private:
    template <typename Work>
    void onFloodThread(Work work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }

    QThread m_thread;
    QObject m_context;
    std::vector<std::unique_ptr<IdleFlood>> m_floods;
    std::unique_ptr<QTimer> m_renewing;
};

// The resident memory of a process, in KiB.
qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

class AccountServiceProcessTest : public ::testing::Test {
protected:
    QString signIn(const ServiceProcess& service, VrelV2Account& account, const QString& name)
    {
        return signInThroughPage(service, account, name, clock, &pages);
    }

    // Signs `client` in under one name and keeps one script, "Still here.",
    // which `request` (raw HTTP, for a connection of the test's own) reads.
    void signInWithAScript(const ServiceProcess& service, Client& client, QByteArray& request)
    {
        ASSERT_EQ(signIn(service, *client.account, QStringLiteral("Flooded")), QStringLiteral("<no error>"));
        ASSERT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                                 QStringLiteral("Kept"), QStringLiteral("Still here."))));
        request = "GET /api/scripts HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
            + client.account->session()->token.toUtf8() + "\r\n\r\n";
    }

    static QStringList titles(const KavroScriptLibrary& library)
    {
        QStringList titles;
        for (const KavroScript& script : library.scripts())
            titles.append(script.title);
        return titles;
    }

    QTemporaryDir data;
    SystemClock clock;
    QStringList pages;
};

TEST_F(AccountServiceProcessTest, SignsInKeepsScriptsAndCredentialsAcrossARestartAndDeletes)
{
    ASSERT_TRUE(data.isValid());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    QString accountID;
    const QString name = QStringLiteral("Ada <b>\"&'</b>");
    {
        ServiceProcess service(data.path());
        Client client(service, secrets, settings, clock);
        ASSERT_EQ(signIn(service, *client.account, name), QStringLiteral("<no error>"));
        ASSERT_TRUE(client.account->session());
        accountID = client.account->session()->accountID;
        // The page showed the device's name and, after Continue, the user's
        // name escaped.
        ASSERT_EQ(pages.size(), 2);
        EXPECT_TRUE(pages[0].contains(QStringLiteral("Sign in on this computer")));
        EXPECT_TRUE(pages[0].contains(QStringLiteral("Continue")));
        EXPECT_TRUE(pages[1].contains(QStringLiteral("Ada &lt;b&gt;&quot;&amp;&#39;&lt;/b&gt;")));
        EXPECT_FALSE(pages[1].contains(QStringLiteral("<b>\"")));

        EXPECT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                                 QStringLiteral("Opening"), QStringLiteral("Hello and welcome."))));
        EXPECT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                                 QStringLiteral("Closing"), QStringLiteral("Thanks for watching."))));
        runTask(client.library->reload());
        EXPECT_EQ(titles(*client.library), (QStringList {QStringLiteral("Closing"), QStringLiteral("Opening")}));

        // The credential verifies with the service's issuer key through the
        // client's device trust, and again here directly.
        const QString credential = runTask(client.account->fetchDeviceCredential());
        const EcPublicKey issuer =
            VrelV2DeviceTrust::parseIssuerKey(QString::fromUtf8(service.issuerKeyText), QStringLiteral("the test"));
        const VrelV2DeviceCredential verified =
            VrelV2DeviceTrust::verifyCredential(credential, accountID, clock.now(), issuer);
        EXPECT_EQ(verified.accountID, accountID);
        EXPECT_EQ(verified.deviceID, client.account->session()->deviceID);
    }
    {
        // Restarted (on another port): the session, the scripts and the
        // keys are as left.
        ServiceProcess service(data.path());
        Client client(service, secrets, settings, clock);
        ASSERT_TRUE(client.account->session());
        runTask(client.library->reload());
        EXPECT_EQ(titles(*client.library), (QStringList {QStringLiteral("Closing"), QStringLiteral("Opening")}));
        runTask(client.account->fetchDeviceCredential());

        // Signing in again under the same name reaches the same account.
        runTask(client.account->signOut());
        EXPECT_FALSE(client.account->session());
        ASSERT_EQ(signIn(service, *client.account, name), QStringLiteral("<no error>"));
        EXPECT_EQ(client.account->session()->accountID, accountID);

        runTask(client.account->deleteAccount());
        EXPECT_FALSE(client.account->session());
    }
    {
        // Deleted for good: the name now makes a new, empty account.
        ServiceProcess service(data.path());
        Client client(service, secrets, settings, clock);
        EXPECT_FALSE(client.account->session());
        ASSERT_EQ(signIn(service, *client.account, name), QStringLiteral("<no error>"));
        EXPECT_NE(client.account->session()->accountID, accountID);
        runTask(client.library->reload());
        EXPECT_TRUE(client.library->scripts().isEmpty());
    }
}

// Two computers signed in under one name are two devices of one account:
// the link between them needs the one secret the account has, from whichever
// credential fetch and whichever run of the service. Another account has its own.
TEST_F(AccountServiceProcessTest, DevicesOfOneAccountShareItsPairingSecretAcrossARestart)
{
    ASSERT_TRUE(data.isValid());
    struct Computer {
        InMemorySecretStore secrets;
        InMemorySettingsStore settings;
    };
    Computer first, second, other;
    const auto secretOf = [&](const ServiceProcess& service, Computer& computer) {
        Client client(service, computer.secrets, computer.settings, clock);
        return runTask(client.account->deviceCredential()).pairingSecret;
    };
    QString secret;
    {
        ServiceProcess service(data.path());
        for (auto [computer, name] : {std::pair {&first, "Studio"}, {&second, "Studio"}, {&other, "Elsewhere"}}) {
            Client client(service, computer->secrets, computer->settings, clock);
            ASSERT_EQ(signIn(service, *client.account, QString::fromLatin1(name)), QStringLiteral("<no error>"));
        }
        secret = secretOf(service, first);
        EXPECT_EQ(secret.size(), 64);
        EXPECT_EQ(secretOf(service, second), secret);
        EXPECT_EQ(secretOf(service, first), secret);
        EXPECT_NE(secretOf(service, other), secret);
    }
    ServiceProcess service(data.path());
    EXPECT_EQ(secretOf(service, second), secret);
    EXPECT_EQ(secretOf(service, first), secret);
    EXPECT_NE(secretOf(service, other), secret);
}

TEST_F(AccountServiceProcessTest, TitlesOfTheLongestLengthTheClientAllowsAreKept)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    ASSERT_EQ(signIn(service, *client.account, QStringLiteral("Titles")), QStringLiteral("<no error>"));
    // 120 user-perceived characters each, far more UTF-16 units.
    const QStringList titles {
        QStringLiteral("\U0001F600").repeated(120),                   // emoji: two units each
        QStringLiteral("\U0001F1EB\U0001F1F7").repeated(120),         // flags: four units each
        QStringLiteral("e\u0301").repeated(120),                      // decomposed letters
        QStringLiteral("\U0001F469\u200D\U0001F467").repeated(120), // joined emoji: five units each
    };
    for (const QString& title : titles) {
        SCOPED_TRACE(title.left(8).toStdString());
        EXPECT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), title,
                                                 QStringLiteral("Words."))))
            << client.library->error().value_or(QString()).toStdString();
    }
    runTask(client.library->reload());
    QStringList listed = AccountServiceProcessTest::titles(*client.library);
    std::reverse(listed.begin(), listed.end());
    EXPECT_EQ(listed, titles);
}

// The crowds of these tests (fifty and seventy clients at once) all come
// from this computer's one address: the service is told to let one address
// hold every place and to give a burst of handshakes as long as a request
// has, as for many computers behind one address.
const QStringList kOneAddressHoldsEveryPlace {QStringLiteral("--connections-per-address"), QStringLiteral("64"),
                                              QStringLiteral("--handshaking-connections"), QStringLiteral("64"),
                                              QStringLiteral("--handshake-seconds"), QStringLiteral("30")};

TEST_F(AccountServiceProcessTest, FiftyClientsAtOnceLoseAndDuplicateNoScript)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path(), {}, kOneAddressHoldsEveryPlace);
    InMemorySecretStore firstSecrets;
    InMemorySettingsStore firstSettings;
    Client first(service, firstSecrets, firstSettings, clock);
    ASSERT_EQ(signIn(service, *first.account, QStringLiteral("Crowd")), QStringLiteral("<no error>"));
    const QByteArray session = JsonWriter::encode(*first.account->session());

    // Fifty computers on the one session, each saving its own script at once.
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<InMemorySecretStore>> secrets;
    std::vector<std::unique_ptr<InMemorySettingsStore>> settings;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::shared_ptr<detail::TaskRun<bool>>> runs;
    std::vector<QCoro::Task<void>> drivers;
    QSet<QString> ids;
    for (int i = 0; i < kClients; ++i) {
        secrets.push_back(std::make_unique<InMemorySecretStore>());
        secrets.back()->write(QString::fromLatin1(VrelV2Account::kKeychainService), QStringLiteral("session"), session);
        settings.push_back(std::make_unique<InMemorySettingsStore>());
        clients.push_back(std::make_unique<Client>(service, *secrets.back(), *settings.back(), clock));
        ASSERT_TRUE(clients.back()->account->session());
    }
    for (int i = 0; i < kClients; ++i) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        ids.insert(id);
        runs.push_back(std::make_shared<detail::TaskRun<bool>>());
        drivers.push_back(detail::driveTask<bool>(
            clients[i]->library->save(id, QStringLiteral("Script %1").arg(i), QStringLiteral("Text %1.").arg(i)),
            runs.back()));
    }
    // Each save ends by itself, at the latest by the client's own time-out;
    // the wait only guards against a hang. Fifty handshakes on both sides
    // need about 25 s of processor time under the sanitizers, so a busy
    // machine takes well over a minute.
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->done; });
    }, std::chrono::seconds(110)));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_FALSE(runs[i]->error);
        EXPECT_TRUE(runs[i]->value.value_or(false))
            << clients[i]->library->error().value_or(QString()).toStdString();
    }

    runTask(first.library->reload());
    QSet<QString> listed;
    for (const KavroScript& script : first.library->scripts())
        listed.insert(script.id);
    EXPECT_EQ(first.library->scripts().size(), kClients);
    EXPECT_EQ(listed, ids);
}

TEST_F(AccountServiceProcessTest, HostileClientsGetNeitherMemoryNorTime)
{
    ASSERT_TRUE(data.isValid());
    // AddressSanitizer keeps freed memory out of use (its quarantine, 256 MB)
    // to catch a use after free, so a sanitized service's resident memory
    // would grow with all it ever freed. Without the quarantine it measures
    // what the service keeps, as in any other build.
    const QByteArray sanitizerOptions = qgetenv("ASAN_OPTIONS");
    qputenv("ASAN_OPTIONS", sanitizerOptions + (sanitizerOptions.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    ServiceProcess service(data.path(), {}, kOneAddressHoldsEveryPlace);
    if (sanitizerOptions.isEmpty())
        qunsetenv("ASAN_OPTIONS");
    else
        qputenv("ASAN_OPTIONS", sanitizerOptions);
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    ASSERT_EQ(signIn(service, *client.account, QStringLiteral("Target")), QStringLiteral("<no error>"));
    ASSERT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                             QStringLiteral("Kept"), QStringLiteral("Still here."))));
    const qint64 before = residentKiB(service.processId());
    ASSERT_GT(before, 0);
    qint64 peak = before;
    const auto measure = [&] { peak = std::max(peak, residentKiB(service.processId())); };

    // Without a token, large bodies are refused on their head: nothing of
    // the bodies is kept.
    constexpr int kFlood = 70;
    {
        const QByteArray head = "PUT /api/scripts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                "Content-Length: 1000000\r\n\r\n";
        std::vector<std::unique_ptr<RawConnection>> flood;
        for (int i = 0; i < kFlood; ++i)
            flood.push_back(std::make_unique<RawConnection>(service, head + QByteArray(400'000, '{')));
        ASSERT_TRUE(spinUntil([&] {
            measure();
            return std::all_of(flood.begin(), flood.end(), [](const auto& c) { return c->closed(); });
        }, std::chrono::seconds(90)));
        int refused = 0;
        for (const auto& c : flood)
            refused += c->received.startsWith("HTTP/1.1 401 Unauthorized\r\n");
        EXPECT_GE(refused, kFlood - 10); // a few may find the connection cap reached
        runTask(client.library->reload());
        EXPECT_FALSE(client.library->error()) << client.library->error()->toStdString();
    }

    // The service sees the flood's connections end (once the pause lets it).
    spinUntil([] { return false; }, std::chrono::seconds(2));

    // More connections than the cap, each trickling an endless head: as many
    // as are past the cap are closed at once (older ones still in their
    // handshake give way to the newcomers), the others at the deadline
    // however often they send.
    {
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < kFlood; ++i)
            held.push_back(std::make_unique<RawConnection>(service, "GET /api/scripts HTTP/1.1\r\nHost: x\r\n"));
        QTimer trickle;
        QObject::connect(&trickle, &QTimer::timeout, [&] {
            for (const auto& c : held) {
                if (c->socket.isEncrypted())
                    c->socket.write("X: y\r\n");
            }
            measure();
        });
        trickle.start(2000);
        const auto cut = [&] {
            return std::count_if(held.begin(), held.end(), [](const auto& c) { return c->closed(); });
        };
        ASSERT_TRUE(spinUntil([&] { return cut() >= kFlood - 64; }, std::chrono::seconds(60)));
        spinUntil([] { return false; }, std::chrono::seconds(3));
        EXPECT_EQ(cut(), kFlood - 64);
        ASSERT_TRUE(spinUntil([&] { return cut() == kFlood; }, std::chrono::seconds(60)));
        qint64 longest = 0;
        for (const auto& c : held)
            longest = std::max(longest, c->closedAfterMs);
        EXPECT_GE(longest, 29'000);
        EXPECT_LT(longest, 45'000);
        for (const auto& c : held)
            EXPECT_TRUE(c->received.isEmpty()) << c->received.left(100).toStdString();
    }

    // Stated bound: the floods together made the service hold less than
    // 64 MiB more than before them.
    EXPECT_LT(peak - before, 64 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
    runTask(client.library->reload());
    EXPECT_FALSE(client.library->error());
    ASSERT_EQ(client.library->scripts().size(), 1);
    EXPECT_EQ(client.library->scripts().first().title, QStringLiteral("Kept"));
}

// While this computer's sign-in page is being filled in, another client
// (another loopback address) opens sign-ins without end: it is refused at
// its own bound, and this computer's sign-in, opened first, completes.
TEST_F(AccountServiceProcessTest, AClientOpeningSignInsWithoutEndEndsNoOtherSignIn)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    const qsizetype bound = accountservice::AccountServiceEngine::kMaxOpenAttemptsPerAddress;
    QList<int> flooded;
    // Asked by the browser as it sends the form: the page was served.
    const auto floodWhileTheFormIsFilledIn = [&] {
        while (flooded.size() <= bound && flooded.value(flooded.size() - 1, 200) == 200)
            flooded.append(openSignIn(service, QHostAddress(QStringLiteral("127.0.0.2"))));
        return QString();
    };
    ASSERT_EQ(signInThroughPage(service, *client.account, QStringLiteral("Patient"), clock, &pages,
                                floodWhileTheFormIsFilledIn),
              QStringLiteral("<no error>"));
    QList<int> expected(bound, 200);
    expected.append(429);
    EXPECT_EQ(flooded, expected);
}

// Other clients (other loopback addresses) hold more idle connections than
// the service keeps, some never beginning their TLS handshake, some silent
// after it, and open each again as soon as it is closed. This computer's
// client is still answered during the flood, and a slow client's one
// connection is not pushed out by the flood's newcomers: it is closed only
// at the handshake's own limit, long before the request deadline.
TEST_F(AccountServiceProcessTest, IdleConnectionsOfOtherClientsLockNobodyOut)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    QByteArray request;
    ASSERT_NO_FATAL_FAILURE(signInWithAScript(service, client, request));

    const RawConnection slow(service, QByteArray(), QHostAddress(QStringLiteral("127.0.0.9")), false);
    FloodThread floods(service, {
        // Never beginning the handshake: together more than the handshaking
        // places, each address more than its own.
        {"127.0.0.2", 24, false},
        {"127.0.0.3", 24, false},
        {"127.0.0.4", 24, false},
        // Silent after the handshake: together more than all the places.
        {"127.0.0.5", 40, true},
        {"127.0.0.6", 40, true},
    });
    ASSERT_TRUE(spinUntil([&] { return floods.settled(); }, std::chrono::seconds(60)));

    // Each request is answered while the flood goes on; the bound only
    // guards against a hang (a request that waited for the flood's
    // connections to reach their deadline would take the request limit),
    // so it is that limit, whatever the build's speed.
    const accountservice::ServerLimits limits;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        QElapsedTimer waited;
        waited.start();
        runTask(client.library->reload());
        EXPECT_FALSE(client.library->error()) << client.library->error().value_or(QString()).toStdString();
        EXPECT_EQ(client.library->scripts().size(), 1);
        EXPECT_FALSE(runTask(client.account->fetchDeviceCredential()).isEmpty());
        EXPECT_LT(waited.elapsed(), limits.requestMs);
    }

    // Closed by the handshake's limit, not the request's: on a loaded
    // machine, in the sanitizer build, the service's timers fire late, so
    // the bound is the later deadline itself.
    ASSERT_TRUE(spinUntil([&] { return slow.closed(); }, scaledForThisBuild(std::chrono::seconds(40))));
    EXPECT_GE(slow.closedAfterMs, 4'000);
    EXPECT_LT(slow.closedAfterMs, limits.requestMs);
}

// Four other clients (other loopback addresses) each hold as many
// connections as one client may, finish the TLS handshake on each and then
// say nothing, and open each again once the service closed it: every place
// is held past its handshake. Those give way to newcomers as handshaking
// ones do, and wait for their first request bytes no longer than for their
// handshake, so this computer's requests, spread over longer than the
// request limit, are each answered at once (none waits for the holders'
// request limit to free a place).
TEST_F(AccountServiceProcessTest, ConnectionsSilentAfterTheirHandshakeLockNobodyOut)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    QByteArray request;
    ASSERT_NO_FATAL_FAILURE(signInWithAScript(service, client, request));

    const accountservice::ServerLimits limits;
    std::vector<FloodThread::Source> sources;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        sources.push_back({from, limits.perAddress, true});
    FloodThread floods(service, sources);
    ASSERT_TRUE(spinUntil([&] { return floods.settled(); }, std::chrono::seconds(60)));

    // A request at least every 3 s, spread over longer than the request
    // limit: the holders of a place past their handshake would have been let
    // go by it once at least.
    constexpr qint64 kEveryMs = 3'000;
    const int requests = int(limits.requestMs / kEveryMs) + 3;
    QElapsedTimer during;
    during.start();
    int asked = 0;
    int answered = 0;
    qint64 longest = 0;
    while (asked < requests) {
        spinUntil([&] { return during.elapsed() >= asked * kEveryMs; }, std::chrono::milliseconds(kEveryMs));
        ++asked;
        RawConnection connection(service, request);
        // The bound only keeps a locked-out service from holding the test.
        spinUntil([&] { return connection.closed(); }, std::chrono::seconds(20));
        const bool ok = connection.received.startsWith("HTTP/1.1 200 ") && connection.received.contains("Still here.");
        EXPECT_TRUE(ok) << "request " << asked << " after " << connection.closedAfterMs << " ms: "
                        << connection.received.left(100).toStdString();
        answered += ok;
        if (ok)
            longest = std::max(longest, connection.closedAfterMs);
    }
    std::printf("[ figures  ] silent after the handshake: %d of %d answered over %lld ms, the longest in %lld ms\n",
                answered, asked, static_cast<long long>(during.elapsed()), static_cast<long long>(longest));
    EXPECT_EQ(answered, asked);
    // Answered in milliseconds; a request that waited for a holder to reach
    // its request limit would take up to 30 s.
    EXPECT_LT(longest, 10'000);
}

// Other clients (other loopback addresses) each hold as many connections as
// one client may, and open each again the moment the service closes it:
// idle ones, and ones that send a ClientHello and then nothing. Newcomers
// past the handshaking places push out a connection of a source holding more
// or are closed at once, so the flood reconnects without end; the service
// still takes its other work in between, no connection of this computer is
// dropped by a full accept queue, and every request of this computer is
// answered while they do. Sixteen addresses flood at the normal priority, so
// that a loaded machine cannot soften them.
TEST_F(AccountServiceProcessTest, FloodsFromManyAddressesAtTheirBoundLockNobodyOut)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    QByteArray request;
    ASSERT_NO_FATAL_FAILURE(signInWithAScript(service, client, request));
    const QByteArray hello = tlsClientHello();
    ASSERT_FALSE(hello.isEmpty());

    const accountservice::ServerLimits limits;
    // A request lost now and then is a fault too: each case asks often
    // enough to meet it.
    constexpr int kRequests = 40;
    const struct {
        const char* name;
        int addresses;
        QByteArray greeting;
        ConnectionFlood::Priority priority;
    } cases[] = {
        {"4 addresses, idle", 4, {}, ConnectionFlood::Priority::lowest},
        {"4 addresses, a ClientHello, then silence", 4, hello, ConnectionFlood::Priority::lowest},
        {"16 addresses, idle", 16, {}, ConnectionFlood::Priority::normal},
        {"16 addresses, a ClientHello, then silence", 16, hello, ConnectionFlood::Priority::normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<ConnectionFlood::Source> flooders;
        for (int i = 0; i < c.addresses; ++i)
            flooders.append({QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)), limits.perAddress});
        ConnectionFlood flood(QHostAddress(service.baseURL.host()), quint16(service.baseURL.port()), flooders,
                              c.greeting, c.priority);
        // The flood is under way: the service has closed as many of its
        // connections as it holds (pushed out, or at their deadline), each
        // opened again at once.
        const int holds = c.addresses * limits.perAddress;
        ASSERT_TRUE(spinUntil([&] { return flood.ended() >= holds; }, scaledForThisBuild(std::chrono::seconds(60))))
            << flood.opened() << " opened, " << flood.ended() << " closed";

        const qint64 openedBefore = flood.opened();
        QElapsedTimer during;
        during.start();
        int answered = 0;
        int inTime = 0;
        int sentAgain = 0;
        qint64 longest = 0;
        for (int i = 0; i < kRequests; ++i) {
            RawConnection connection(service, request);
            // A connection request the kernel dropped at a full accept
            // queue (or the acknowledgement that completes it) is sent
            // again, after 1 s, then 3 s, 7 s...: the client's connection
            // counts it.
            QObject::connect(&connection.socket, &QSslSocket::encrypted, [&] {
                tcp_info info {};
                socklen_t length = sizeof info;
                if (::getsockopt(int(connection.socket.socketDescriptor()), IPPROTO_TCP, TCP_INFO, &info, &length)
                    == 0)
                    sentAgain += info.tcpi_total_retrans > 0;
            });
            // Answered in milliseconds when the service takes its turns. The
            // bound only keeps a locked-out service from holding the test.
            if (!spinUntil([&] { return connection.closed(); }, std::chrono::seconds(20))
                || !connection.received.startsWith("HTTP/1.1 200 ")) {
                ADD_FAILURE() << "request " << i << " not answered: " << connection.received.left(100).toStdString();
                continue;
            }
            EXPECT_TRUE(connection.received.contains("Still here."));
            ++answered;
            inTime += connection.closedAfterMs < 5'000 * kBuildSlowdown;
            longest = std::max(longest, connection.closedAfterMs);
        }
        std::printf("[ figures  ] %s: %d of %d answered, %d within 5 s, %d sent again, the longest in %lld ms; the "
                    "flood opened %lld connections in the %lld ms of the requests (%lld in all)\n",
                    c.name, answered, kRequests, inTime, sentAgain, static_cast<long long>(longest),
                    static_cast<long long>(flood.opened() - openedBefore), static_cast<long long>(during.elapsed()),
                    static_cast<long long>(flood.opened()));
        EXPECT_EQ(inTime, kRequests);
        EXPECT_EQ(sentAgain, 0);
    }
}

// Other clients hold the service's places in each way a client can hold
// one without going on (the modes), from few addresses at their bound and
// from as many addresses as there are places or four times that, one
// connection each (the scales), each connection reopened the moment the
// service closes it. Whatever they do, a place is kept only by progress:
// each of this computer's requests is answered within seconds. Progress is
// a step finished at a real client's pace, not a byte now and then: a
// ClientHello, a request head or a body trickled at any pace gives way, and
// a flood keeping each step just above the slowest pace taken for a real
// client's holds each place only as long as such a client would.
enum class Scale { fourAtTheirBound, sixteenAtTheirBound, asManyAsPlaces, fourTimesThat };

struct HoldingMode {
    const char* testName;
    const char* name;
    ConnectionFlood::Conduct conduct;
    // Sends a ClientHello (then nothing, or a byte at a time).
    bool hello = false;
    // A trickle's byte every so many ms; 0: the conduct's own.
    int byteEveryMs = 0;
    // Every step paced at so many bytes a second (the conduct unused).
    int bytesPerSecond = 0;
    std::vector<Scale> scales = {Scale::fourAtTheirBound, Scale::asManyAsPlaces, Scale::fourTimesThat};
    // A newcomer signs in through the page while sixteen addresses flood.
    bool signInBeside = false;
};

void PrintTo(const HoldingMode& mode, std::ostream* out)
{
    *out << mode.name;
}

class AccountServiceFloodMatrix : public AccountServiceProcessTest,
                                  public ::testing::WithParamInterface<HoldingMode> {};

TEST_P(AccountServiceFloodMatrix, EveryRequestIsAnsweredWhateverTheScale)
{
    ASSERT_TRUE(data.isValid());
    const HoldingMode mode = GetParam();
    ServiceProcess service(data.path());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(service, secrets, settings, clock);
    QByteArray request;
    ASSERT_NO_FATAL_FAILURE(signInWithAScript(service, client, request));
    const QByteArray hello = mode.hello ? tlsClientHello() : QByteArray();
    ASSERT_EQ(hello.isEmpty(), !mode.hello);
    const qint64 pid = service.processId();
    const int before = openDescriptors(pid);
    ASSERT_GT(before, 0);

    const accountservice::ServerLimits limits;
    const bool paced = mode.bytesPerSecond > 0;
    // Those that never finish their handshake hold handshaking places only.
    const int places = mode.conduct == ConnectionFlood::Conduct::greetThenSilence && !paced ? limits.handshaking
                                                                                             : limits.connections;
    const auto scaleOf = [&](Scale scale) {
        struct {
            const char* name;
            int addresses;
            int each;
        } scales[] = {
            {"4 addresses x 16", 4, limits.perAddress},
            {"16 addresses x 16", 16, limits.perAddress},
            {"as many addresses as places x 1", limits.connections, 1},
            {"four times that x 1", 4 * limits.connections, 1},
        };
        return scales[int(scale)];
    };
    constexpr int kRequests = 20;
    // Spread over longer than a byte every 4 s takes to come again.
    constexpr qint64 kEveryMs = 250;
    const qint64 inTimeMs = 5'000 * kBuildSlowdown;
    for (const Scale which : mode.scales) {
        const auto scale = scaleOf(which);
        SCOPED_TRACE(scale.name);
        QList<ConnectionFlood::Source> flooders;
        // 127.16.0.1 on: every address of 127/8 is this computer's.
        for (int i = 0; i < scale.addresses; ++i)
            flooders.append({QHostAddress(quint32(0x7f100001 + i)), scale.each});
        const QHostAddress target(service.baseURL.host());
        const auto port = quint16(service.baseURL.port());
        const int byteEveryMs = mode.byteEveryMs > 0 ? mode.byteEveryMs : 4'000;
        const auto flood = paced
            ? std::make_unique<ConnectionFlood>(target, port, flooders, ConnectionFlood::Pace {mode.bytesPerSecond},
                                                ConnectionFlood::Priority::normal)
            : mode.conduct == ConnectionFlood::Conduct::greetThenSilence
            ? std::make_unique<ConnectionFlood>(target, port, flooders, hello, ConnectionFlood::Priority::normal,
                                                mode.byteEveryMs)
            : std::make_unique<ConnectionFlood>(target, port, flooders, mode.conduct,
                                                ConnectionFlood::Priority::normal, byteEveryMs);
        // The flood holds its places (all of them, when it has as many).
        const int holding = std::min(scale.addresses * scale.each, places);
        ASSERT_TRUE(spinUntil([&] { return openDescriptors(pid) >= before + holding * 9 / 10; },
                              scaledForThisBuild(std::chrono::seconds(60))))
            << openDescriptors(pid) - before << " held of " << holding << "; the flood opened " << flood->opened();

        if (mode.signInBeside && which == Scale::sixteenAtTheirBound) {
            // A newcomer's whole sign-in (the page, its form, the claim)
            // while the flood holds every place, within the client's own
            // limits.
            InMemorySecretStore otherSecrets;
            InMemorySettingsStore otherSettings;
            Client other(service, otherSecrets, otherSettings, clock);
            QElapsedTimer signingIn;
            signingIn.start();
            EXPECT_EQ(signIn(service, *other.account, QStringLiteral("Beside a trickle")).toStdString(), "<no error>");
            std::printf("[ figures  ] %s, %s: a sign-in through the page took %lld ms\n", mode.name, scale.name,
                        static_cast<long long>(signingIn.elapsed()));
        }

        // One request every kEveryMs, each from a real client of its own.
        const auto [inTime, longest] = realClientsAnswered(service, request, kRequests, kEveryMs, inTimeMs);
        std::printf("[ figures  ] %s, %s: %d of %d answered within %lld ms, the longest in %lld ms; the flood "
                    "opened %lld connections, %lld closed, %lld of them answered\n",
                    mode.name, scale.name, inTime, kRequests, static_cast<long long>(inTimeMs),
                    static_cast<long long>(longest), static_cast<long long>(flood->opened()),
                    static_cast<long long>(flood->ended()), static_cast<long long>(flood->answered()));
        EXPECT_EQ(inTime, kRequests);
        if (paced) {
            // The flood kept its pace: the service took it for a real
            // client and answered it, rather than pushing it out.
            EXPECT_GT(flood->answered(), flood->ended() / 2);
        }
    }
}

std::string holdingModeName(const ::testing::TestParamInfo<HoldingMode>& info)
{
    return info.param.testName;
}

using Conduct = ConnectionFlood::Conduct;
const std::vector<Scale> kEveryScale = {Scale::fourAtTheirBound, Scale::sixteenAtTheirBound, Scale::asManyAsPlaces,
                                        Scale::fourTimesThat};
const std::vector<Scale> kFourTimesThePlaces = {Scale::fourTimesThat};

INSTANTIATE_TEST_SUITE_P(
    Modes, AccountServiceFloodMatrix,
    ::testing::Values(
        HoldingMode {"TcpIdle", "TCP idle", Conduct::greetThenSilence},
        HoldingMode {"ClientHelloThenSilence", "a ClientHello, then silence", Conduct::greetThenSilence, true},
        HoldingMode {"HandshakeThenSilence", "the handshake, then silence", Conduct::handshakeThenSilence},
        HoldingMode {"OneRequestByte", "one request byte, then silence", Conduct::handshakeThenOneRequestByte},
        HoldingMode {"AByteEvery4s", "a byte every 4 s", Conduct::handshakeThenAByteEvery},
        // A trickle at each step a client owes.
        HoldingMode {"ClientHelloAByteEvery300ms", "a ClientHello, a byte every 0.3 s", Conduct::greetThenSilence,
                     true, 300, 0, kEveryScale},
        HoldingMode {"HeadAByteEvery300ms", "a head after the handshake, a byte every 0.3 s",
                     Conduct::handshakeThenAByteEvery, false, 300, 0, kEveryScale},
        HoldingMode {"BodyAByteEvery300ms", "a body after a whole head, a byte every 0.3 s",
                     Conduct::handshakeThenHeadThenABodyByteEvery, false, 300, 0, kEveryScale, true},
        HoldingMode {"ClientHelloAByteEvery100ms", "a ClientHello, a byte every 0.1 s", Conduct::greetThenSilence,
                     true, 100, 0, kFourTimesThePlaces},
        HoldingMode {"HeadAByteEvery100ms", "a head after the handshake, a byte every 0.1 s",
                     Conduct::handshakeThenAByteEvery, false, 100, 0, kFourTimesThePlaces},
        HoldingMode {"BodyAByteEvery100ms", "a body after a whole head, a byte every 0.1 s",
                     Conduct::handshakeThenHeadThenABodyByteEvery, false, 100, 0, kFourTimesThePlaces},
        HoldingMode {"ClientHelloAByteEvery450ms", "a ClientHello, a byte every 0.45 s", Conduct::greetThenSilence,
                     true, 450, 0, kFourTimesThePlaces},
        HoldingMode {"HeadAByteEvery450ms", "a head after the handshake, a byte every 0.45 s",
                     Conduct::handshakeThenAByteEvery, false, 450, 0, kFourTimesThePlaces},
        HoldingMode {"BodyAByteEvery450ms", "a body after a whole head, a byte every 0.45 s",
                     Conduct::handshakeThenHeadThenABodyByteEvery, false, 450, 0, kFourTimesThePlaces},
        // Just above the slowest pace taken for a real client's.
        HoldingMode {"PacedJustAboveTheMinimumRate", "every step just above the minimum rate",
                     Conduct::greetThenSilence, false, 0,
                     int(ConnectionAdmission::kMinimumRateBytesPerSecond * 21 / 20), kFourTimesThePlaces}),
    holdingModeName);

// The service out of descriptors (an open-files limit a few above what it
// holds) under a flood of connections that never begin their handshake:
// accepting fails for as long as they hold every descriptor it may have, and
// the service waits for one of them to end instead of trying again at once.
// Once the flood is gone, a client is answered.
TEST_F(AccountServiceProcessTest, OutOfDescriptorsTheServiceWaitsInsteadOfSpinning)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    const qint64 pid = service.processId();
    const int open = openDescriptors(pid);
    ASSERT_GT(open, 0);
    // Fewer than the flood's connections.
    const int limit = open + 12;
    const rlimit lowered {rlim_t(limit), rlim_t(limit)};
    ASSERT_EQ(::prlimit(pid_t(pid), RLIMIT_NOFILE, &lowered, nullptr), 0);
    const auto challenge = [&] {
        return exchange(service, QHostAddress(QHostAddress::LocalHost), "POST", "/api/auth/challenge", "{}").first;
    };
    ASSERT_EQ(challenge(), 200);

    {
        const accountservice::ServerLimits limits;
        ConnectionFlood flood(QHostAddress(service.baseURL.host()), quint16(service.baseURL.port()),
                              {{QHostAddress(QStringLiteral("127.0.0.2")), limits.perAddress},
                               {QHostAddress(QStringLiteral("127.0.0.3")), limits.perAddress}},
                              {}, ConnectionFlood::Priority::normal);
        // The flood's connections take every descriptor the service may open.
        ASSERT_TRUE(spinUntil([&] { return openDescriptors(pid) >= limit; }, std::chrono::seconds(30)))
            << openDescriptors(pid) << " open of " << limit;
        const auto [used, seconds] = processorUseOver(pid, std::chrono::seconds(3));
        std::printf("[ figures  ] out of descriptors under a flood: %.2f s of processor time in %.2f s; the flood "
                    "opened %lld connections\n",
                    used, seconds, static_cast<long long>(flood.opened()));
        // Trying again at once takes a whole core (or whatever share of one
        // a loaded machine gives it).
        EXPECT_LT(used, seconds / 10);
    }

    // The flood's connections are gone, and their descriptors with them.
    EXPECT_EQ(challenge(), 200);
}

TEST_F(AccountServiceProcessTest, KeepsItsKeysAndDatabaseForItsUserOnly)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    const QString folder = data.path() + QStringLiteral("/kavro-account-service");
    EXPECT_EQ(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
    for (const char* file : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "issuer-key", "issuer-public.jwk",
                             "accounts.sqlite", "accounts.sqlite-wal", "accounts.sqlite-shm", "address",
                             "service.lock"}) {
        ASSERT_TRUE(QFile::exists(folder + QLatin1Char('/') + QLatin1String(file))) << file;
        const QFileDevice::Permissions permissions = QFile::permissions(folder + QLatin1Char('/') + QLatin1String(file));
        EXPECT_EQ(permissions & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                 | QFileDevice::WriteOther),
                  QFileDevice::Permissions())
            << file;
    }
}

} // namespace
} // namespace kavro::testing
