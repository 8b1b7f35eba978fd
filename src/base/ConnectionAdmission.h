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
// advancing since it was set up. The one that gives way is:
//  - first, one that has not advanced within the grace (a flood that
//    reopens each connection the moment it is closed keeps bringing
//    connections that have not advanced yet, or advanced once and stopped:
//    those go before a real client that is advancing, however fast they
//    churn): of the source holding the most places (sources holding no more
//    than the newcomer's alike, so when every source holds as few as the
//    newcomer's, all compete), the one longest without advancing;
//  - else, among those advancing: one held for less than the grace before
//    one held for longer (a place that kept advancing is proven real work),
//    the earlier stage before the later (a client past its handshake has
//    shown more than one that only began it), the one longest without
//    advancing, and only then the source holding the most (a client with a
//    few connections mid-handshake must not go before a flood's one-each
//    churners that are as far along).
// A newcomer of a source already holding more than one place and as many as
// any other, one of which stopped advancing, is refused at once (that source
// churns among its own, at no cost to the listener). Otherwise the newcomer is refused only when every held
// connection is proven: held
// for longer than the grace and advanced within it (a real load, not a
// flood, which can keep places fresh only by reopening them).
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
};

struct HeldConnection {
    QString source;
    ConnectionStage stage = ConnectionStage::nothingReceived;
    // Since its last bytes arrived (or this side last answered them), or
    // since it was set up when none did.
    std::int64_t sinceProgressMs = 0;
    // Since it was accepted.
    std::int64_t heldMs = 0;
};

struct ConnectionAdmission {
    // Short beside a handshake or a request head a real client completes in
    // milliseconds on a local network, long beside the gaps between its
    // messages on a loaded computer.
    static constexpr std::int64_t kGraceMs = 1'000;

    // The index in `held` of the connection that gives its place to a
    // newcomer from `newcomerSource`, or none when the newcomer is refused.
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
};
std::optional<ReceivedProgress> receivedProgress(int fd);

} // namespace kavro
