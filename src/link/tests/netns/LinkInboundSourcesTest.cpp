// The link listener counts connections still in TLS by their source: one
// host off the local network owns every address of its IPv6 /64, so a flood
// from 64 of them is one source, held to one source's share; a sender on
// the local network is its own source, so a flood from one host beside a
// peer does not take the peer's place. A correct peer gets in past either.
// Everything runs in network namespaces of the test's own.
#include "link/tests/LinkTestSupport.h"

#include "base/ConnectionSource.h"
#include "link/VrelLinkKeys.h"
#include "link/VrelLinkTlsSocket.h"
#include "testing/BuildSlowdown.h"
#include "testing/ConnectionFlood.h"
#include "testing/CredentialMinter.h"
#include "testing/OwnNetworkNamespace.h"
#include "testing/TestLan.h"
#include "testing/TestServices.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::testing {
namespace {

// How long a dial may take to reach the challenge, past whatever flood:
// as long as the engine gives a connection for its whole handshake.
constexpr std::chrono::milliseconds kDialLimit =
    scaledForThisBuild(std::chrono::milliseconds(int(VrelLinkEngine::handshakeLimitSeconds * 1000)));

// Ten dials of a peer: how many reached the challenge within kDialLimit, and
// how long each waited (those that did not reach it, for ever).
struct Dials {
    int admitted = 0;
    std::vector<double> waitsSeconds;

    double median() const
    {
        std::vector<double> sorted = waitsSeconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : (sorted[(sorted.size() - 1) / 2] + sorted[sorted.size() / 2]) / 2;
    }
    double worst() const
    {
        return waitsSeconds.empty() ? 0 : *std::max_element(waitsSeconds.begin(), waitsSeconds.end());
    }
    // "median 0.42 s, worst 1.3 s" (a wait that never ended reads "never").
    std::string waits() const
    {
        const auto seconds = [](double value) {
            return std::isinf(value) ? std::string("never") : QString::number(value, 'f', 2).toStdString() + " s";
        };
        return "median " + seconds(median()) + ", worst " + seconds(worst());
    }
};

// A link engine listening in the namespace the calling thread is in.
struct Listener {
    explicit Listener(const QHostAddress& address = QHostAddress::Any)
    {
        options.storageFolder = folder.path();
        options.listenAddress = address;
        options.watchdogIntervalMs = 200;
        options.observeSystemSleep = false;
        engine = std::make_unique<VrelLinkEngine>(settings, account, discovery, clock, minter.issuerKey(), options);
        engine->onSessionPeerDisconnected = [](const QString&) {};
        engine->prepareAccount();
    }

    // A correct peer: `openssl s_client` with the room's key, to `hostPort`.
    QStringList peer(const QString& hostPort) const
    {
        const QString room = *VrelLinkKeys::normalizedRoomCode(account.pairingSecret);
        const QByteArray key = VrelLinkKeys::preSharedKey(room);
        return {QStringLiteral("s_client"),
                QStringLiteral("-connect"),
                hostPort,
                QStringLiteral("-quiet"),
                QStringLiteral("-tls1_2"),
                QStringLiteral("-cipher"),
                QStringLiteral("PSK-AES128-GCM-SHA256"),
                QStringLiteral("-psk"),
                lowercaseHex(key),
                QStringLiteral("-psk_identity"),
                QString::fromLatin1(VrelLinkKeys::preSharedKeyIdentity(key))};
    }

    // Ten attempts of `peer`, each started in `from` (the calling thread's
    // namespace when null), one after another: how many reached the
    // challenge, and how long each took. `sample` is called while waiting.
    Dials admittedOfTen(const QStringList& peer, OwnNetworkNamespace* from, const ConnectionFlood& flood,
                        const std::function<void()>& sample)
    {
        Dials dials;
        int& admitted = dials.admitted;
        QProcess openssl;
        for (int attempt = 0; attempt < 10; ++attempt) {
            QByteArray output;
            if (from) {
                EXPECT_TRUE(from->enter());
            }
            QElapsedTimer waited;
            waited.start();
            openssl.start(QStringLiteral("openssl"), peer);
            if (from) {
                EXPECT_TRUE(from->leave());
            }
            EXPECT_TRUE(openssl.waitForStarted());
            const bool reached = QTest::qWaitFor(
                [&] {
                    sample();
                    output += openssl.readAllStandardOutput();
                    return output.contains("\"type\":\"challenge\"") || openssl.state() == QProcess::NotRunning;
                },
                int(kDialLimit.count()));
            const bool challenged = reached && output.contains("\"type\":\"challenge\"");
            admitted += challenged;
            dials.waitsSeconds.push_back(challenged ? double(waited.elapsed()) / 1000
                                                    : std::numeric_limits<double>::infinity());
            openssl.kill();
            openssl.waitForFinished(10'000);
            // The next attempt starts once this one's session has ended: at
            // once while the engine takes its turns.
            const bool ended = QTest::qWaitFor(
                [&] {
                    sample();
                    return engine->slotCount() == 0;
                },
                15'000);
            EXPECT_TRUE(ended) << admitted << " of " << attempt + 1 << " reached the challenge; the flood opened "
                               << flood.opened();
            if (!ended)
                break;
        }
        return dials;
    }

    SystemClock clock;
    CredentialMinter minter;
    FixedLinkAccount account;
    InMemorySettingsStore settings;
    InMemoryLinkDiscovery discovery;
    QTemporaryDir folder;
    VrelLinkEngine::Options options;
    std::unique_ptr<VrelLinkEngine> engine;
};

// A slow path, as a phone on a poor Wi-Fi has: a relay on a loopback port
// of the namespace the constructing thread is in, carrying one connection at
// a time to `target` from that namespace, each chunk held `delay` on its way
// in either direction. An end that closes is carried on once what it sent
// before has arrived, and ends the relayed connection.
class SlowPath {
public:
    SlowPath(const QHostAddress& target, quint16 port, std::chrono::milliseconds delay)
        : m_listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in loopback {};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof loopback;
        if (m_listening < 0 || ::bind(m_listening, reinterpret_cast<const sockaddr*>(&loopback), length) != 0
            || ::listen(m_listening, 4) != 0
            || ::getsockname(m_listening, reinterpret_cast<sockaddr*>(&loopback), &length) != 0)
            return;
        m_port = ntohs(loopback.sin_port);
        // A new thread is in the namespace of the thread that made it: the
        // relayed connections leave from there.
        m_thread = std::thread([this, target, port, delay] { run(target, port, delay); });
    }

    ~SlowPath()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listening >= 0)
            ::close(m_listening);
    }

    // 0 when the relay could not listen.
    quint16 port() const { return m_port; }

private:
    using Clock = std::chrono::steady_clock;

    void run(const QHostAddress& target, quint16 port, std::chrono::milliseconds delay)
    {
        while (!m_stop) {
            pollfd listening {m_listening, POLLIN, 0};
            if (::poll(&listening, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const SocketAddress to = socketAddress(target, port);
            const int server = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (server >= 0 && ::connect(server, to.get(), to.length) == 0)
                carry(client, server, delay);
            if (server >= 0)
                ::close(server);
            ::close(client);
        }
    }

    void carry(int client, int server, std::chrono::milliseconds delay)
    {
        struct Way {
            int from;
            int to;
            // Chunks on their way with when each arrives; an empty chunk is
            // the sender's end.
            std::deque<std::pair<Clock::time_point, QByteArray>> chunks {};
            bool ended = false;
        };
        Way ways[2] = {{client, server}, {server, client}};
        while (!m_stop) {
            int waitMs = 20;
            for (Way& way : ways) {
                while (!way.chunks.empty() && way.chunks.front().first <= Clock::now()) {
                    const QByteArray bytes = way.chunks.front().second;
                    way.chunks.pop_front();
                    if (bytes.isEmpty()
                        || ::send(way.to, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
                        return;
                }
                if (!way.chunks.empty())
                    waitMs = std::min<int>(
                        waitMs, int(std::chrono::ceil<std::chrono::milliseconds>(way.chunks.front().first - Clock::now())
                                        .count()));
            }
            pollfd polled[2] = {{client, short(ways[0].ended ? 0 : POLLIN), 0},
                                {server, short(ways[1].ended ? 0 : POLLIN), 0}};
            if (::poll(polled, 2, std::max(waitMs, 0)) < 0)
                return;
            for (int i = 0; i < 2; ++i) {
                if (ways[i].ended || polled[i].revents == 0)
                    continue;
                char buffer[16384];
                const ssize_t got = ::recv(ways[i].from, buffer, sizeof buffer, 0);
                ways[i].ended = got <= 0;
                ways[i].chunks.emplace_back(Clock::now() + delay,
                                            got > 0 ? QByteArray(buffer, qsizetype(got)) : QByteArray());
            }
        }
    }

    int m_listening = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// The first record a link client sends (its ClientHello, offering the
// link's one suite), made by OpenSSL into memory: replayed by a flood, it
// makes the listener begin a handshake that then waits for the client.
QByteArray linkClientHello()
{
    QByteArray hello;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context || !VrelLinkTlsSocket::configureContext(context, TLS1_2_VERSION, "PSK-AES128-GCM-SHA256").isEmpty()) {
        SSL_CTX_free(context);
        return {};
    }
    // Without a key callback, OpenSSL offers no key-based suite.
    SSL_CTX_set_psk_client_callback(context, [](SSL*, const char*, char*, unsigned int, unsigned char*,
                                                unsigned int) -> unsigned int { return 0; });
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);
    char buffer[4096];
    for (int got = BIO_read(out, buffer, sizeof buffer); got > 0; got = BIO_read(out, buffer, sizeof buffer))
        hello.append(buffer, got);
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

bool canMakeNamespaces()
{
    if (::geteuid() != 0)
        return false;
    return !QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty();
}

const QString kFloodNetwork = QStringLiteral("fd31:0:0:1::");
// Where the engine listens, in a /64 of its own: the peer dialling it from
// the listener's namespace comes from this address too.
const QString kListenAddress = QStringLiteral("fd31:0:0:2::1");
constexpr int kFloodAddresses = 64;

// The flooding host is a network away, behind a route: its 64 addresses are
// none of the listener's own prefixes.
TEST(LinkInboundSources, AFloodFromOneRemoteNetworksAddressesStillLetsAPeerIn)
{
    KAVRO_REQUIRE_SERVICE("netns");
    if (!canMakeNamespaces())
        GTEST_SKIP() << "needs root (network namespaces) and the openssl command (scripts/setup installs it)";
    OwnNetworkNamespace here({kListenAddress + QStringLiteral("/64")});
    QStringList addresses;
    for (int i = 1; i <= kFloodAddresses; ++i)
        addresses.append(kFloodNetwork + QString::number(i, 16) + QStringLiteral("/64"));
    OwnNetworkNamespace remote(addresses);
    ASSERT_TRUE(here.ready());
    ASSERT_TRUE(remote.ready());
    ASSERT_TRUE(routeBetween(here, remote));
    ASSERT_TRUE(here.enter());

    Listener listener {QHostAddress(kListenAddress)};
    VrelLinkEngine& engine = *listener.engine;
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine.isRunning(); }, 5000));

    // One connection from each address: counted per address, the peer's
    // one connection would tie with every flooder's and be the oldest in
    // turn to make way.
    const int perAddress = 1;
    QList<ConnectionFlood::Source> flooders;
    for (int i = 1; i <= kFloodAddresses; ++i)
        flooders.append({QHostAddress(kFloodNetwork + QString::number(i, 16)), perAddress});
    // Each flooding connection is dropped to make room for the next and
    // opened again at once, from the remote namespace.
    ASSERT_TRUE(remote.enter());
    ConnectionFlood flood(QHostAddress(kListenAddress), engine.listeningPort(), flooders);
    ASSERT_TRUE(remote.leave());
    int most = 0;
    const auto sample = [&] { most = std::max(most, engine.sessionCount()); };
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sample();
            return flood.ended() >= kFloodAddresses;
        },
        30'000))
        << engine.sessionCount() << " held, " << flood.ended() << " dropped";

    const Dials dials = listener.admittedOfTen(
        listener.peer(QStringLiteral("[%1]:%2").arg(kListenAddress).arg(engine.listeningPort())), nullptr, flood,
        sample);
    std::printf("[ figures  ] %d from each address: %d of 10 attempts reached the challenge (%s); the flood "
                "opened %lld connections, at most %d sessions at once\n",
                perAddress, dials.admitted, dials.waits().c_str(), static_cast<long long>(flood.opened()), most);
    EXPECT_GE(dials.admitted, 9);
    // The flood's one source holds no more than one source's share.
    EXPECT_LE(most, VrelLinkEngine::maximumPendingPerSource + 1) << "besides the peer";
}

// One LAN (testing/TestLan.h): the listener in its hub, a flooding host and
// a peer on ports of its bridge, and a peer on a link of its own with the
// flooder's link-local address.
class LinkInboundSourcesOnTheLan : public ::testing::Test {
public:
    void SetUp() override
    {
        KAVRO_REQUIRE_SERVICE("netns");
        if (!canMakeNamespaces())
            GTEST_SKIP() << "needs root (network namespaces) and the openssl command (scripts/setup installs it)";
        lan = std::make_unique<TestLan>();
        ASSERT_TRUE(lan->ready());
        ASSERT_TRUE(lan->hub.enter());
        listener = std::make_unique<Listener>();
        ASSERT_TRUE(QTest::qWaitFor([&] { return listener->engine->isRunning(); }, 5000));
    }

    // While `flooderAddress` (in the flooder's namespace) floods `target`,
    // ten attempts of a peer in `from` to `target`.
    void peerBesideAFlood(const QString& target, const QString& flooderAddress, OwnNetworkNamespace& from)
    {
        // Twice the connections one source may hold in TLS: each newcomer of
        // the flood makes its own oldest give way.
        peerBesideAFlood(target, {flooderAddress}, 2 * VrelLinkEngine::maximumPendingPerSource, {}, from);
    }

    // While `connections` from each of `flooderAddresses` (in the flooder's
    // namespace), each sending `greeting` (a byte every `greetingByteEveryMs`
    // when that is not zero) and then nothing, flood `target`, ten attempts
    // of a peer in `from` to `target`, over a path that holds every chunk
    // `pathDelay` each way when that is not zero.
    void peerBesideAFlood(const QString& target, const QStringList& flooderAddresses, int connections,
                          const QByteArray& greeting, OwnNetworkNamespace& from,
                          std::chrono::milliseconds pathDelay = {}, int greetingByteEveryMs = 0)
    {
        VrelLinkEngine& engine = *listener->engine;
        QString hostPort = target.contains(QLatin1Char(':'))
            ? QStringLiteral("[%1]:%2").arg(target).arg(engine.listeningPort())
            : QStringLiteral("%1:%2").arg(target).arg(engine.listeningPort());
        std::unique_ptr<SlowPath> path;
        if (pathDelay.count() > 0) {
            ASSERT_TRUE(from.enter());
            path = std::make_unique<SlowPath>(QHostAddress(target), engine.listeningPort(), pathDelay);
            ASSERT_TRUE(from.leave());
            ASSERT_NE(path->port(), 0);
            hostPort = QStringLiteral("127.0.0.1:%1").arg(path->port());
        }
        QList<ConnectionFlood::Source> sources;
        for (const QString& address : flooderAddresses)
            sources.append({QHostAddress(address), connections});
        const qsizetype total = connections * flooderAddresses.size();
        ASSERT_TRUE(lan->flooder.enter());
        // At the normal priority when it comes from many addresses: a hostile
        // host's processor is its own, and a loaded machine must not soften it.
        auto flood = std::make_unique<ConnectionFlood>(
            QHostAddress(target), engine.listeningPort(), sources, greeting,
            flooderAddresses.size() > 1 ? ConnectionFlood::Priority::normal : ConnectionFlood::Priority::lowest,
            greetingByteEveryMs);
        ASSERT_TRUE(lan->flooder.leave());
        int most = 0;
        const auto sample = [&] { most = std::max(most, engine.sessionCount()); };
        // Under way: every flooding connection was let in; past the places,
        // some were dropped and opened again.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                sample();
                return flood->opened() >= total && (flood->ended() > 0 || most >= total);
            },
            30'000))
            << engine.sessionCount() << " held, " << flood->ended() << " dropped";
        const Dials dials = listener->admittedOfTen(listener->peer(hostPort), &from, *flood, sample);
        const QString greeted = greeting.isEmpty() ? QString()
            : greetingByteEveryMs > 0
            ? QStringLiteral(", a ClientHello a byte every %1 ms").arg(greetingByteEveryMs)
            : QStringLiteral(", a ClientHello then silence");
        std::printf("[ figures  ] flood from %s%s (%d connections each%s), peer to %s%s: %d of 10 attempts reached "
                    "the challenge (%s); the flood opened %lld connections, at most %d sessions at once\n",
                    qPrintable(flooderAddresses.first()),
                    flooderAddresses.size() > 1 ? qPrintable(QStringLiteral(" and %1 more").arg(flooderAddresses.size() - 1))
                                                : "",
                    connections, qPrintable(greeted), qPrintable(target),
                    path ? qPrintable(QStringLiteral(" over a path of %1 ms each way").arg(pathDelay.count())) : "",
                    dials.admitted, dials.waits().c_str(), static_cast<long long>(flood->opened()), most);
        EXPECT_GE(dials.admitted, 9);
        flood.reset();
        EXPECT_TRUE(QTest::qWaitFor([&] { return engine.sessionCount() == 0; }, 30'000));
    }

    void TearDown() override
    {
        listener.reset();
        lan.reset();
    }

    std::unique_ptr<TestLan> lan;
    std::unique_ptr<Listener> listener;
};

TEST_F(LinkInboundSourcesOnTheLan, APeerBesideAFloodingHostGetsIn)
{
    {
        SCOPED_TRACE("IPv4");
        peerBesideAFlood(QStringLiteral("10.77.0.1"), QStringLiteral("10.77.0.2"), lan->peer);
    }
    {
        SCOPED_TRACE("link-local");
        peerBesideAFlood(QStringLiteral("fe80::1%kv0"), QStringLiteral("fe80::2%kv0"), lan->peer);
    }
    {
        SCOPED_TRACE("the LAN's /64");
        peerBesideAFlood(QStringLiteral("fd31:0:0:7::1"), QStringLiteral("fd31:0:0:7::2"), lan->peer);
    }
    {
        // The flooder's very address, on another link.
        SCOPED_TRACE("link-local, another link");
        peerBesideAFlood(QStringLiteral("fe80::1%kv0"), QStringLiteral("fe80::2%kv0"), lan->farPeer);
    }
}


// A host on the listener's own link with 64 addresses (link-local, or of
// the LAN's /64), one idle connection from each, or one that sent a
// ClientHello and waits: every source holds one, as the peer does, and the
// peer's connection, mid-handshake, keeps its place by advancing however
// many newcomers come after it.
// As many on-link addresses as the places, and twice that (past them, every
// newcomer of the flood takes a place, and the flood reopens each one
// closed), one connection each, idle or a ClientHello then silence, beside a
// peer: link-local addresses, and addresses of the LAN's /64. One test per
// scale and kind of address, each within its own time limit.
// Gives the flooding host `count` more addresses on the LAN (link-local, or
// of the LAN's /64): those addresses, empty when they could not be added.
QStringList onLinkFlooders(LinkInboundSourcesOnTheLan& test, int count, bool linkLocal)
{
    QByteArray batch;
    QStringList flooders;
    for (int i = 0; i < count; ++i) {
        const QByteArray suffix = QByteArray::number(0x100 + i, 16);
        batch += linkLocal ? "addr add fe80::" + suffix + "/64 dev kv0 nodad\n"
                           : "addr add fd31:0:0:7::" + suffix + "/64 dev kv0 nodad\n";
        flooders.append(linkLocal ? QStringLiteral("fe80::%1%kv0").arg(QString::fromLatin1(suffix))
                                  : QStringLiteral("fd31:0:0:7::%1").arg(QString::fromLatin1(suffix)));
    }
    return test.lan->flooder.configure(batch) ? flooders : QStringList();
}

// Where the listener is dialled on the LAN, for flooders of that kind.
QString onLinkListeningAddress(bool linkLocal)
{
    return linkLocal ? QStringLiteral("fe80::1%kv0") : QStringLiteral("fd31:0:0:7::1");
}

void manyOnLinkAddressesBesideAPeer(LinkInboundSourcesOnTheLan& test, int count, bool linkLocal,
                                    std::chrono::milliseconds pathDelay = {})
{
    const QByteArray hello = linkClientHello();
    ASSERT_FALSE(hello.isEmpty());
    const QStringList flooders = onLinkFlooders(test, count, linkLocal);
    ASSERT_FALSE(flooders.isEmpty());
    const QString listening = onLinkListeningAddress(linkLocal);
    for (const auto& [name, greeting] : {std::pair {"idle", QByteArray()}, std::pair {"a ClientHello", hello}}) {
        SCOPED_TRACE(name);
        test.peerBesideAFlood(listening, flooders, 1, greeting, test.lan->peer, pathDelay);
    }
}

TEST_F(LinkInboundSourcesOnTheLan, AsManyLinkLocalAddressesAsPlacesLetAPeerIn)
{
    manyOnLinkAddressesBesideAPeer(*this, VrelLinkEngine::maximumPendingConnections, true);
}

TEST_F(LinkInboundSourcesOnTheLan, TwiceAsManyLinkLocalAddressesAsPlacesLetAPeerIn)
{
    manyOnLinkAddressesBesideAPeer(*this, 2 * VrelLinkEngine::maximumPendingConnections, true);
}

TEST_F(LinkInboundSourcesOnTheLan, AsManyAddressesOfTheLanAsPlacesLetAPeerIn)
{
    manyOnLinkAddressesBesideAPeer(*this, VrelLinkEngine::maximumPendingConnections, false);
}

TEST_F(LinkInboundSourcesOnTheLan, TwiceAsManyAddressesOfTheLanAsPlacesLetAPeerIn)
{
    manyOnLinkAddressesBesideAPeer(*this, 2 * VrelLinkEngine::maximumPendingConnections, false);
}

// A peer a tenth of a second away each way, as a phone on a poor Wi-Fi is:
// its handshake takes half a second, in which the flood brings many times
// as many newcomers as there are places, from four times as many addresses
// as places. Advancing all the while, it is never the one that gives way.
constexpr std::chrono::milliseconds kSlowPath {100};

TEST_F(LinkInboundSourcesOnTheLan, APeerOnASlowPathKeepsItsPlaceBesideFourTimesAsManyLinkLocalAddressesAsPlaces)
{
    manyOnLinkAddressesBesideAPeer(*this, 4 * VrelLinkEngine::maximumPendingConnections, true, kSlowPath);
}

TEST_F(LinkInboundSourcesOnTheLan, APeerOnASlowPathKeepsItsPlaceBesideFourTimesAsManyAddressesOfTheLanAsPlaces)
{
    manyOnLinkAddressesBesideAPeer(*this, 4 * VrelLinkEngine::maximumPendingConnections, false, kSlowPath);
}

// On-link addresses, one connection each, that trickle a ClientHello a byte
// at a time a little more often than the grace, reopened the moment they are
// closed: each is busy and none ever finishes its hello. A byte is no
// progress, so each holds its place only for the grace after it was set up,
// not for the whole limit of a connection in TLS, and the slow peer behind
// four times as many of them as places reaches the challenge within a
// second; counting any byte as progress, it waited the whole limit for
// every 64 of them ahead of it, past the dial's limit at 256.
struct TrickledHello {
    int byteEveryMs;
    int addresses;
    bool linkLocal;
};

void PrintTo(const TrickledHello& trickle, std::ostream* out)
{
    *out << trickle.addresses << (trickle.linkLocal ? " link-local" : " LAN") << " addresses, a byte every "
         << trickle.byteEveryMs << " ms";
}

class LinkInboundTrickledHellos : public LinkInboundSourcesOnTheLan,
                                  public ::testing::WithParamInterface<TrickledHello> {};

TEST_P(LinkInboundTrickledHellos, APeerOnASlowPathReachesTheChallenge)
{
    const TrickledHello& trickle = GetParam();
    const QByteArray hello = linkClientHello();
    ASSERT_FALSE(hello.isEmpty());
    // Longer than a connection in TLS is held: the hello never ends.
    ASSERT_GT(qint64(hello.size()) * trickle.byteEveryMs, qint64(VrelLinkEngine::pendingLimitSeconds * 1000));
    const QStringList flooders = onLinkFlooders(*this, trickle.addresses, trickle.linkLocal);
    ASSERT_FALSE(flooders.isEmpty());
    peerBesideAFlood(onLinkListeningAddress(trickle.linkLocal), flooders, 1, hello, lan->peer, kSlowPath,
                     trickle.byteEveryMs);
}

constexpr int kPlaces = VrelLinkEngine::maximumPendingConnections;

INSTANTIATE_TEST_SUITE_P(
    ByPaceScaleAndAddress, LinkInboundTrickledHellos,
    ::testing::Values(TrickledHello {300, kPlaces, true}, TrickledHello {300, 2 * kPlaces, true},
                      TrickledHello {300, 4 * kPlaces, true}, TrickledHello {450, kPlaces, true},
                      TrickledHello {450, 2 * kPlaces, true}, TrickledHello {450, 4 * kPlaces, true},
                      TrickledHello {300, kPlaces, false}, TrickledHello {300, 2 * kPlaces, false},
                      TrickledHello {300, 4 * kPlaces, false}, TrickledHello {450, kPlaces, false},
                      TrickledHello {450, 2 * kPlaces, false}, TrickledHello {450, 4 * kPlaces, false}),
    [](const ::testing::TestParamInfo<TrickledHello>& info) {
        return std::string(info.param.linkLocal ? "LinkLocal" : "LanPrefix") + std::to_string(info.param.addresses)
            + "AByteEvery" + std::to_string(info.param.byteEveryMs) + "ms";
    });

} // namespace
} // namespace kavro::testing
