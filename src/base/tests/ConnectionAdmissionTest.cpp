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
        // Taking the answer is a step too. Readers that asked for a page
        // and never read it (their window closed after 2 KB), 3 s after the
        // answer was handed to the kernel, beside a phone reading a long
        // list at 25 kB/s 2 s in: a stalled reader goes, the phone stays.
        {"a reader that stopped taking its answer beside a slow real reader",
         stepping("phone", 1, Stage::takingAnswer, 0, 2'000, 50'000 + 4'096)
             + stepping("unread", 63, Stage::takingAnswer, 0, 3'000, 2'048),
         "newcomer", "unread62"},
        // A reader keeping above the pace holds its place like any step
        // done at a real client's pace: beside others advancing, the
        // newcomer waits.
        {"readers above the pace keep their places",
         stepping("reader", 8, Stage::takingAnswer, 0, 4'000, 100'000) + client(Stage::handshaking, 10), "newcomer",
         ""},
        // Within the grace of being handed its answer, a reader that took
        // nothing yet has not stopped.
        {"a reader within the grace of its answer",
         stepping("reader", 8, Stage::takingAnswer, 0, 300, 0) + client(Stage::handshaking, 10), "newcomer", ""},
        // Connections whose whole answer is in the kernel hold no place:
        // never chosen, and not counted for their source (else "gone-0",
        // holding two, would lose its stale one first).
        {"an answer wholly in the kernel holds no place",
         stepping("gone", 4, Stage::answerHandedOver, 0, 60'000, 0)
             + std::vector<Named> {{"manyStale", {QStringLiteral("gone-0"), Stage::nothingReceived, 600, 600}}}
             + flood("one", 3, Stage::nothingReceived, 900, 900),
         "newcomer", "one2"},
        {"only answers wholly in the kernel: nobody to give way",
         stepping("gone", 8, Stage::answerHandedOver, 0, 60'000, 0), "newcomer", ""},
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

// A newcomer still in the backlog is judged from the kernel alone: silent
// for the grace since its set-up, or its bytes so far slower than the pace
// up to the last of them, it has stopped; a whole hello that came at once
// and then waited for this program has not, however long it waited.
TEST(ConnectionAdmission, JudgesANewcomerInTheBacklogFromTheKernel)
{
    const struct {
        const char* name;
        std::uint64_t bytesReceived;
        // Since the set-up, and since the last bytes arrived.
        std::int64_t sinceSetUpMs;
        std::int64_t sinceReceivedMs;
        bool stopped;
    } cases[] = {
        {"silent past the grace and a resent hello's delay", 0, 2'100, 2'100, true},
        {"silent past the grace, its hello perhaps resent behind a full backlog", 0, 1'000, 1'000, false},
        {"silent within the grace", 0, 300, 300, false},
        {"a whole hello at once, then a long wait in the backlog", 517, 3'000, 2'998, false},
        {"a hello trickled a byte every 0.3 s", 7, 2'100, 100, true},
        {"a hello trickled, not yet the grace behind", 2, 400, 100, false},
        {"a hello in two segments a round trip apart", 1'900, 3'000, 2'800, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceivedProgress reading;
        reading.received = c.bytesReceived > 0;
        reading.unread = reading.received;
        reading.bytesReceived = c.bytesReceived;
        reading.sinceSentMs = c.sinceSetUpMs;
        reading.sinceReceivedMs = c.sinceReceivedMs;
        EXPECT_EQ(stoppedBeforeAccepting(reading), c.stopped);
    }
}

// Taking the answer, as the kernel tells it: the step counts the bytes the
// client acknowledged since the answer was handed over. A client that reads
// nothing (its window closed) stops taking while the step's time runs; once
// it has read everything, the kernel holds nothing unacknowledged and the
// step begins again.
TEST(ConnectionAdmission, TakingTheAnswerFollowsWhatTheClientAcknowledged)
{
    const LoopbackPair pair;
    ASSERT_TRUE(pair.ready());
    const auto now = [] {
        return std::int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
    };
    StepPace pace;
    auto reading = receivedProgress(pair.accepted);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->unacknowledged, 0u);
    pace.beginAnswer(now(), *reading);

    // More than the client's buffers take: the rest stays with the kernel.
    const std::string answer(256 * 1024, 'a');
    std::size_t handed = 0;
    while (handed < answer.size()) {
        const ssize_t sent = ::send(pair.accepted, answer.data() + handed, answer.size() - handed, MSG_DONTWAIT);
        if (sent <= 0)
            break;
        handed += std::size_t(sent);
    }
    ASSERT_GT(handed, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reading = receivedProgress(pair.accepted);
    ASSERT_TRUE(reading);
    EXPECT_GT(reading->unacknowledged, 0u);
    HeldConnection connection;
    pace.updateTakingAnswer(now(), *reading, connection);
    const std::int64_t firstAcked = connection.stepBytes;
    EXPECT_GE(connection.stepMs, 90);
    EXPECT_LE(std::uint64_t(firstAcked), handed);
    // Nothing read: nothing more acknowledged, while the step runs on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reading = receivedProgress(pair.accepted);
    ASSERT_TRUE(reading);
    pace.updateTakingAnswer(now(), *reading, connection);
    EXPECT_EQ(connection.stepBytes, firstAcked);
    EXPECT_GE(connection.stepMs, 190);

    // The client reads it all: everything handed over is acknowledged, the
    // kernel holds nothing, and the step begins again.
    std::vector<char> sink(64 * 1024);
    std::size_t read = 0;
    while (read < handed) {
        const ssize_t got = ::recv(pair.client, sink.data(), sink.size(), 0);
        ASSERT_GT(got, 0);
        read += std::size_t(got);
    }
    for (int i = 0; i < 200; ++i) {
        reading = receivedProgress(pair.accepted);
        ASSERT_TRUE(reading);
        if (reading->unacknowledged == 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reading->unacknowledged, 0u);
    pace.updateTakingAnswer(now(), *reading, connection);
    EXPECT_EQ(connection.stepMs, 0);
    EXPECT_EQ(connection.stepBytes, 0);
}

} // namespace
} // namespace kavro
