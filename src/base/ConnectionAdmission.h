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
// A connection has stopped advancing once it has gone the grace without
// doing so. Only such a one gives way: of the source holding the most places
// (sources holding no more than the newcomer's alike, so when every source
// holds as few as the newcomer's, all compete), the one longest without
// advancing. When every held connection is advancing, nobody gives way and
// the newcomer is refused; a listener leaves it waiting in its backlog
// instead of accepting it, so that a flood reopening each connection the
// moment it is closed cannot keep places fresh by churning: its connections
// wait their turn in the order they came, as the real client does, and each
// must go silent for the grace before it can be pushed out.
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
    // A flood's connection holds its place for at least this long after it
    // goes silent, so a real client behind three times as many of them as
    // there are places waits some three times this in the backlog.
    static constexpr std::int64_t kGraceMs = 500;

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
