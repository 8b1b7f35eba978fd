#include "base/ConnectionAdmission.h"
#include "base/ConnectionSourceRule.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {
namespace {

using Stage = ConnectionStage;

// A held connection with a name the case's answer refers to.
struct Named {
    std::string name;
    HeldConnection connection;
};

// `count` connections of a flood, one per source "flood-<first + i>" (or all
// of `source`), each `since` ms without advancing plus i, held `held` ms plus i.
std::vector<Named> flood(const std::string& name, int count, Stage stage, std::int64_t since, std::int64_t held,
                         const char* source = nullptr, int first = 0)
{
    std::vector<Named> result;
    for (int i = 0; i < count; ++i) {
        const QString from = source ? QString::fromLatin1(source) : QStringLiteral("flood-%1").arg(first + i);
        result.push_back({name + std::to_string(i), {from, stage, since + i, held + i}});
    }
    return result;
}

// `count` connections of one step each, one per source "<name>-<i>": `since`
// ms since their last byte, `stepMs` into the step they owe with `stepBytes`
// of it arrived (plus i each, so the last is the furthest behind).
std::vector<Named> stepping(const std::string& name, int count, Stage stage, std::int64_t since, std::int64_t stepMs,
                            std::int64_t stepBytes)
{
    std::vector<Named> result;
    for (int i = 0; i < count; ++i)
        result.push_back({name + std::to_string(i),
                          {QStringLiteral("%1-%2").arg(QString::fromStdString(name)).arg(i), stage, since, stepMs + i,
                           stepMs + i, stepBytes}});
    return result;
}

std::vector<Named> operator+(std::vector<Named> a, const std::vector<Named>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A real client: advancing, and (unless `since` says otherwise) the
// longest-held of all, so that a rule that went by age alone would take it.
std::vector<Named> client(Stage stage, std::int64_t since = 40, std::int64_t held = 900, const char* source = "client")
{
    return {{"client", {QString::fromLatin1(source), stage, since, held}}};
}

TEST(ConnectionAdmission, TheConnectionThatGivesWayIsTheOneThatStoppedAdvancing)
{
    const struct {
        const char* name;
        std::vector<Named> held;
        const char* newcomer;
        // Empty: the newcomer is refused.
        std::string givesWay;
    } cases[] = {
        // A slow request: four sources of sixteen that finished TLS, sent a
        // byte of a request and wait (the last took a byte 3 s ago), beside a
        // real client in its handshake.
        {"one request byte, then silence, 4 x 16",
         client(Stage::handshaking) + flood("a", 16, Stage::requestArriving, 3'000, 4'000, "a")
             + flood("b", 16, Stage::requestArriving, 3'000, 4'000, "b")
             + flood("c", 16, Stage::requestArriving, 3'000, 4'000, "c")
             + flood("d", 16, Stage::requestArriving, 3'100, 4'000, "d"),
         "newcomer", "d15"},
        // A byte every 4 s: a quarter of them advanced within the grace, the
        // others did not; the stalest goes, never the client.
        {"a byte every 4 s, 4 x 16",
         client(Stage::requestArriving, 10) + flood("fresh", 16, Stage::requestArriving, 200, 3'000, "a")
             + flood("stale", 16, Stage::requestArriving, 2'500, 3'000, "b"),
         "newcomer", "stale15"},
        // As many sources as places, one idle TCP connection each, that
        // waited in the backlog past the grace: every source holds one, so
        // all compete; the stalest of them goes, though the client was
        // accepted before any.
        {"idle TCP, every source at one",
         client(Stage::handshaking) + flood("idle", 63, Stage::nothingReceived, 600, 0), "newcomer", "idle62"},
        // Silent after the handshake, one each.
        {"handshake, then silence, every source at one",
         client(Stage::handshaking) + flood("silent", 63, Stage::handshakeDone, 1'500, 1'600), "newcomer",
         "silent62"},
        // A ClientHello, then silence, reopened the moment each is closed:
        // all were answered within the grace, and the client is past its
        // handshake. Nobody gives way: the newcomer waits in the backlog
        // until the flood's connections have been silent for the grace.
        {"a ClientHello, then silence, churning: the newcomer waits",
         client(Stage::handshakeDone, 30) + flood("hello", 63, Stage::handshaking, 0, 0), "newcomer", ""},
        // ... and once they have, the stalest of them goes, not the client,
        // though it was accepted first.
        {"a ClientHello, then silence, gone quiet beside a client mid-handshake",
         client(Stage::handshaking, 10) + flood("hello", 63, Stage::handshaking, 520, 520), "newcomer", "hello62"},
        // A client with three connections mid-handshake at once, beside
        // one-each connections that went quiet: its source holds the most,
        // yet only those that stopped advancing go.
        {"a client of three connections beside one-each connections gone quiet",
         flood("client", 3, Stage::handshaking, 5, 50, "client")
             + flood("hello", 60, Stage::handshaking, 600, 600),
         "client", "hello59"},
        // Many on-link addresses, one idle connection each, beside a peer
        // whose handshake is under way and that was accepted first.
        {"64 on-link addresses, idle, beside a peer",
         client(Stage::handshaking, 300, 450, "fe80::2%3") + flood("idle", 64, Stage::nothingReceived, 600, 0),
         "fe80::99%3", "idle63"},
        // A connection accepted the moment it was made, its hello still on
        // the way, has not stopped: only those past the grace since their
        // setup go.
        {"a connection not yet heard from is given the grace",
         flood("new", 1, Stage::nothingReceived, 5, 0, "new") + flood("idle", 8, Stage::nothingReceived, 700, 0),
         "newcomer", "idle7"},
        // A source holding more goes first, even when another is staler.
        {"the source holding the most goes first",
         client(Stage::handshaking) + flood("many", 4, Stage::nothingReceived, 600, 600, "many")
             + flood("one", 3, Stage::nothingReceived, 900, 900),
         "newcomer", "many3"},
        // Sources holding no more than the newcomer's compete alike.
        {"sources holding as few as the newcomer's compete alike",
         flood("one", 3, Stage::nothingReceived, 500, 500)
             + std::vector<Named> {{"fresh", {QStringLiteral("x"), Stage::nothingReceived, 10, 10}}},
         "flood-0", "one2"},
        // A newcomer of the busiest source takes the place of its own
        // stalest, not of another source's advancing one.
        {"a newcomer of the busiest source pushes out its own",
         flood("many", 4, Stage::nothingReceived, 900, 900, "many") + flood("one", 3, Stage::nothingReceived, 10, 10),
         "many", "many3"},
        // A stale connection of the client's own source goes before the
        // flood's advancing ones, even the client's own other connection.
        {"the client's stale connection, not its advancing one",
         client(Stage::requestArriving, 10, 900, "client")
             + std::vector<Named> {{"stuck", {QStringLiteral("client"), Stage::handshakeDone, 1'200, 1'300}}}
             + flood("hello", 8, Stage::handshaking, 0, 0),
         "newcomer", "stuck"},
        // Every held connection advanced within the grace after being held
        // longer: a real load. The newcomer waits (is refused).
        {"a real load refuses the newcomer",
         client(Stage::requestArriving, 10, 5'000) + flood("busy", 8, Stage::requestArriving, 100, 2'000), "newcomer",
         ""},
        // Fresh ones advancing are work under way too: the newcomer waits
        // rather than push one of them out.
        {"every place advancing, however fresh: the newcomer waits",
         client(Stage::requestArriving, 10, 5'000) + flood("fresh", 8, Stage::handshaking, 5, 5), "newcomer", ""},
        // A byte every 0.3 s is no progress: a ClientHello trickled for 2 s
        // (seven bytes of it) has stopped, though its last byte came 0.1 s
        // ago; a phone on a slow path 0.8 s into its hello, 12,000 bytes
        // arrived (15 kB/s), keeps its place.
        {"a trickled hello beside a slow client mid-hello",
         stepping("phone", 1, Stage::handshaking, 40, 800, 12'000)
             + stepping("trickle", 63, Stage::handshaking, 100, 2'000, 7),
         "newcomer", "trickle62"},
        // A head trickled after the handshake, beside a phone 20 s into a
        // 500 kB upload at 25 kB/s (200 kbit/s).
        {"a trickled head beside a slow upload",
         stepping("upload", 1, Stage::requestArriving, 30, 20'000, 500'000)
             + stepping("head", 31, Stage::requestArriving, 250, 3'000, 10),
         "newcomer", "head30"},
        // A whole head declaring 16,000 bytes, then its body a byte every
        // 0.3 s: 25 s into it, 280 bytes arrived.
        {"a trickled body beside a slow upload",
         stepping("upload", 1, Stage::requestArriving, 30, 20'000, 500'000)
             + stepping("body", 15, Stage::requestArriving, 200, 25'000, 280),
         "newcomer", "body14"},
        // A trickle that has not yet fallen the grace behind (0.4 s into
        // its step) is still advancing; beside others that are all
        // advancing, the newcomer waits.
        {"a trickle not yet the grace behind",
         stepping("young", 8, Stage::handshaking, 100, 400, 2) + client(Stage::requestArriving, 10), "newcomer", ""},
        // A flood that keeps just above the minimum rate (5 % above, 1.05 s
        // into a step) is as good as a slow real client: the newcomer waits
        // its turn.
        {"a flood at the minimum rate",
         stepping("paced", 63, Stage::requestArriving, 20, 1'050,
                  1'050 * ConnectionAdmission::kMinimumRateBytesPerSecond * 21 / 20 / 1'000)
             + client(Stage::handshaking, 10),
         "newcomer", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HeldConnection> held;
        for (const Named& n : c.held)
            held.push_back(n.connection);
        const std::optional<std::size_t> answer = ConnectionAdmission::givingWay(held, QString::fromLatin1(c.newcomer));
        if (c.givesWay.empty()) {
            EXPECT_FALSE(answer) << c.held[*answer].name;
            continue;
        }
        if (!answer) {
            ADD_FAILURE() << "the newcomer was refused";
            continue;
        }
        EXPECT_EQ(c.held[*answer].name, c.givesWay);
    }
}

// A TCP connection on loopback: the client's end and the accepted one.
struct LoopbackPair {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = -1;
    int accepted = -1;

    LoopbackPair()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 4) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client >= 0 && ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~LoopbackPair()
    {
        for (const int fd : {accepted, client, listener}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
    bool ready() const { return accepted >= 0; }
};

// The kernel's view of a loopback connection: nothing received, and aging
// from the connection's setup; a byte waiting to be read counts as just
// arrived; once read, it ages from its arrival.
TEST(ConnectionAdmission, ReadsWhatArrivedFromTheKernel)
{
    const LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    const int client = pair.client;
    const int accepted = pair.accepted;

    EXPECT_FALSE(receivedProgress(-1));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    auto progress = receivedProgress(accepted);
    ASSERT_TRUE(progress);
    EXPECT_FALSE(progress->received);
    EXPECT_GE(progress->sinceMs, 40);

    ASSERT_EQ(::send(client, "x", 1, 0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    progress = receivedProgress(accepted);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->received);
    EXPECT_EQ(progress->sinceMs, 0);

    char byte = 0;
    ASSERT_EQ(::recv(accepted, &byte, 1, 0), 1);
    progress = receivedProgress(accepted);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->received);
    EXPECT_GE(progress->sinceMs, 40);

    // Answered: the client is waited on from the answer.
    ASSERT_EQ(::send(accepted, "y", 1, 0), 1);
    progress = receivedProgress(accepted);
    ASSERT_TRUE(progress);
    EXPECT_LT(progress->sinceMs, 40);
}

// A step runs from the set-up and again from each of this side's sendings,
// and counts only the bytes that arrived since; a byte waiting to be read or
// an answer not yet sent means the client owes nothing.
TEST(ConnectionAdmission, StepsFollowThisSidesSendings)
{
    const LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    const int client = pair.client;
    const int accepted = pair.accepted;
    const auto now = [] {
        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
    };
    const auto drain = [&] {
        char buffer[256];
        while (::recv(accepted, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    };
    const auto look = [&](StepPace& pace, bool answerPending = false) {
        HeldConnection connection;
        const auto reading = receivedProgress(accepted);
        EXPECT_TRUE(reading);
        if (reading)
            pace.update(now(), *reading, connection, answerPending);
        return connection;
    };

    StepPace pace;
    const std::string hello(100, 'h');
    ASSERT_EQ(::send(client, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    HeldConnection seen = look(pace);
    EXPECT_EQ(seen.stepMs, 0) << "unread bytes: the client did its part";
    drain();
    seen = look(pace);
    EXPECT_EQ(seen.stepBytes, 100);
    EXPECT_GE(seen.stepMs, 50) << "the first step runs from the set-up";
    seen = look(pace, true);
    EXPECT_EQ(seen.stepMs, 0);
    EXPECT_EQ(seen.stepBytes, 0);

    // This side answers; the client's next step counts only its new bytes,
    // from the answer on.
    ASSERT_EQ(::send(accepted, "flight", 6, 0), 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(::send(client, "abcde", 5, 0), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drain();
    seen = look(pace);
    EXPECT_EQ(seen.stepBytes, 5);
    EXPECT_GE(seen.stepMs, 60);
    EXPECT_LT(seen.stepMs, 60'000);

    // A first look after this side already sent measures from that look.
    StepPace late;
    seen = look(late);
    EXPECT_EQ(seen.stepMs, 0);
    EXPECT_EQ(seen.stepBytes, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    seen = look(late);
    EXPECT_GE(seen.stepMs, 25);
    EXPECT_EQ(seen.stepBytes, 0);
}

} // namespace
} // namespace kavro
