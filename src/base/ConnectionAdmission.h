#pragma once

// Which held connection gives its place to a newcomer when a listener's
// places are full: one rule for every listener that takes connections from
// anyone on the network (the account service, the nearby link).
//
// A connection keeps its place by making progress in its protocol; a client
// cannot buy one by being new or by being many. Each held connection is
// described by its source (base/ConnectionSourceRule.h), its stage, how long
// it has gone without advancing and how long it has been held. Being accepted
// is not progress: a connection that never sent a byte has gone without
// advancing since it was made (its wait in the backlog included).
//
// A connection advances by finishing the step it owes (its ClientHello, its
// part of the handshake after this side's flight, a request head and body, a
// link message, and after the request, taking the answer) at a real client's
// pace, not by sending bytes: a client that
// sends a byte a little more often than the grace is no busier than a silent
// one. Each step is measured from when the client could begin it (its
// connection's set-up, or this side's last bytes out); the client keeps
// pace while the step's bytes have arrived at least at the minimum rate
// after the grace, so a step of N bytes has the grace plus N bytes at that
// rate. A connection has stopped advancing once it has gone the grace
// without a byte, or has fallen the grace behind that pace. Taking the answer
// is measured the same way, by the bytes the client's kernel acknowledged
// (what it made room for by reading) from when this side handed the answer
// to the kernel: a client that asks for a page and never reads it has
// stopped as surely as one that never asks. A connection whose whole answer
// is in the kernel holds no place: the kernel finishes or drops it. Only such a one
// gives way: of the source holding the most places (sources holding no more
// than the newcomer's alike, so when every source holds as few as the
// newcomer's, all compete), the one longest without advancing. When every
// held connection is advancing, nobody gives way and the newcomer is
// refused; a listener leaves it waiting in its backlog instead of accepting
// it, so that a flood reopening each connection the moment it is closed
// cannot keep places fresh by churning: its connections wait their turn in
// the order they came, as the real client does, and each must go silent
// for the grace before it can be pushed out.
//
// Pure: no sockets, no clock. Listeners measure their connections
// (receivedProgress() below reads the kernel's view of a socket).

#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace kavro {

enum class ConnectionStage {
    // Nothing has arrived.
    nothingReceived,
    // The TLS handshake began and is not done.
    handshaking,
    // The handshake is done; nothing of a request or frame has arrived.
    handshakeDone,
    // Request or frame bytes are arriving.
    requestArriving,
    // This side handed (part of) its answer to the kernel and holds the
    // rest: the client owes taking it. Its step counts the bytes it
    // acknowledged.
    takingAnswer,
    // The whole answer is in the kernel: the connection holds no place.
    answerHandedOver,
};

struct HeldConnection {
    QString source;
    ConnectionStage stage = ConnectionStage::nothingReceived;
    // Since its last bytes arrived (or this side last answered them), or
    // since it was set up when none did.
    std::int64_t sinceProgressMs = 0;
    // Since it was accepted.
    std::int64_t heldMs = 0;
    // The step the client owes now: since it could begin it, and how many
    // of its bytes have arrived. Both zero when the client owes nothing
    // (this side owes it an answer) or the listener cannot tell.
    std::int64_t stepMs = 0;
    std::int64_t stepBytes = 0;
};

struct ConnectionAdmission {
    // Short beside a handshake or a request head a real client completes in
    // milliseconds on a local network, long beside the gaps between its
    // messages on a loaded computer.
    // A flood's connection holds its place for at least this long after it
    // goes silent, so a real client behind three times as many of them as
    // there are places waits some three times this in the backlog.
    static constexpr std::int64_t kGraceMs = 500;

    // The slowest a real client sends a step: a phone on a poor Wi-Fi, 100 ms
    // away each way at a few hundred kbit/s, uploading the largest body a
    // route allows, stays above it (192 kbit/s). A flood that keeps to it
    // holds a place only as long as a real client of that pace would, and
    // the slower the rate, the longer a newcomer waits behind such a flood:
    // at 128 kbit/s, 1,024 paced addresses kept a request waiting up to 5 s
    // on two cores.
    static constexpr std::int64_t kMinimumRateBytesPerSecond = 24'000;

    // How long `connection` has kept this side waiting beyond a real client:
    // the longer of its silence and how far its step lags behind the
    // minimum rate. It has stopped advancing once this reaches the grace.
    static std::int64_t stoppedForMs(const HeldConnection& connection);

    // Whether `connection` counts as holding a place at all.
    static bool holdsPlace(const HeldConnection& connection)
    {
        return connection.stage != ConnectionStage::answerHandedOver;
    }

    // The index in `held` of the connection that gives its place to a
    // newcomer from `newcomerSource`, or none when the newcomer is refused.
    // Connections that hold no place are neither counted nor chosen.
    static std::optional<std::size_t> givingWay(const std::vector<HeldConnection>& held,
                                                const QString& newcomerSource, std::int64_t graceMs = kGraceMs);
};

// What the kernel saw on the TCP socket `fd`: whether any byte arrived, and
// the milliseconds the client has kept this side waiting: since its last
// bytes arrived, or since this side last sent it something when that came
// later (since the connection was set up when neither happened). Bytes still
// waiting to be read count as arriving now. So a client is not held stale
// for the time its bytes waited behind the program's other work, or in the
// listener's queue before it was accepted.
// None when the socket cannot tell (not TCP, closed).
struct ReceivedProgress {
    bool received = false;
    std::int64_t sinceMs = 0;
    // Bytes still waiting to be read: the client did its part and this
    // program is behind.
    bool unread = false;
    // The kernel's counts, and the milliseconds since this side last sent
    // (since the connection was set up when it never did).
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesSent = 0;
    std::int64_t sinceSentMs = 0;
    // The milliseconds since the last bytes arrived (since the set-up when
    // none did), whether or not they were read.
    std::int64_t sinceReceivedMs = 0;
    // The bytes of this side the client acknowledged, and those handed to
    // the kernel it has not acknowledged yet (sent or still queued).
    std::uint64_t bytesAcked = 0;
    std::uint64_t unacknowledged = 0;
};
std::optional<ReceivedProgress> receivedProgress(int fd);

// Whether a connection still waiting in a listener's backlog has already
// stopped before anything is made for it: it has said nothing for the grace
// and kLateHelloMs since its set-up, or the bytes it sent (read or not) came
// slower than the minimum rate after the grace, up to the last of them.
// Bytes that wait unread are not held against it: a whole hello that came at
// once and then waited for this program is a real client's. Nor is a
// silence of a second or so: while the backlog is full the kernel drops
// what a client sends, and a real client sends its hello again only after
// its retransmission timeout (0.2 s at the least, doubling each time), so it
// can look silent since its set-up well past the grace. Such a newcomer is
// judged once it holds a place, by the order in which places give way.
inline constexpr std::int64_t kLateHelloMs = 1'500;
bool stoppedBeforeAccepting(const ReceivedProgress& reading, std::int64_t graceMs = ConnectionAdmission::kGraceMs);

// Follows one held connection's steps through successive readings of the
// kernel's view (receivedProgress), so a listener can fill a
// HeldConnection's step. A step begins at the connection's set-up and again
// whenever this side has sent (its answer to the step before); the bytes
// that arrived since count toward it. A listener that looks only now and
// then may notice a sending late: the bytes that arrived between its
// previous look and the sending then count toward the new step too, which
// only gives the client more time. When the first look finds this side has
// already sent, the step is measured from that look.
class StepPace {
public:
    // `nowMs`: a monotonic clock's milliseconds. `answerPending`: this side
    // holds an answer not yet handed to the kernel, so the client owes
    // nothing. Sets `connection.stepMs` and `connection.stepBytes`.
    void update(std::int64_t nowMs, const ReceivedProgress& reading, HeldConnection& connection,
                bool answerPending = false);

    // The answer was written: from now on the client's step is taking it.
    void beginAnswer(std::int64_t nowMs, const ReceivedProgress& reading);
    // Fills the step of taking the answer: since this side handed the
    // client more than it acknowledged, the bytes it acknowledged. Each look
    // that finds the kernel holding nothing unacknowledged (the client took
    // all it was handed, and this program is behind) begins it again.
    void updateTakingAnswer(std::int64_t nowMs, const ReceivedProgress& reading, HeldConnection& connection);

private:
    bool m_seen = false;
    std::uint64_t m_bytesSent = 0;
    std::uint64_t m_bytesReceived = 0;
    std::uint64_t m_stepBaseBytes = 0;
    std::int64_t m_stepBeganMs = 0;
    std::uint64_t m_answerBaseAcked = 0;
    std::int64_t m_answerBeganMs = 0;
};

} // namespace kavro
