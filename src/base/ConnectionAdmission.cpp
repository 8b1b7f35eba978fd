#include "base/ConnectionAdmission.h"

#include <QtCore/QHash>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

// The kernel's own structure: glibc's copy lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace kavro {

std::int64_t ConnectionAdmission::stoppedForMs(const HeldConnection& connection)
{
    const std::int64_t paceMs = connection.stepBytes * 1000 / kMinimumRateBytesPerSecond;
    return std::max(connection.sinceProgressMs, connection.stepMs - paceMs);
}

std::optional<std::size_t> ConnectionAdmission::givingWay(const std::vector<HeldConnection>& held,
                                                          const QString& newcomerSource, std::int64_t graceMs)
{
    if (held.empty())
        return std::nullopt;
    QHash<QString, int> holding;
    for (const HeldConnection& connection : held)
        holding[connection.source] += holdsPlace(connection);
    const int newcomerHolds = holding.value(newcomerSource);
    // One that never sent a byte ages from its connection's setup, so a
    // client accepted the moment it connected, its hello still on the way,
    // is not taken for one that stopped, while one that has waited in the
    // backlog without a word has.
    // One that trickles bytes without finishing its step at a real client's
    // pace has stopped as surely as one gone silent.
    // One whose whole answer is in the kernel holds nothing to give.
    const auto advancing = [&](const HeldConnection& c) { return !holdsPlace(c) || stoppedForMs(c) < graceMs; };
    // Only a connection that stopped advancing gives way. When every held
    // connection is advancing the newcomer is refused (a listener leaves it
    // waiting in its backlog instead): places are then busy with real work,
    // or with a flood's fresh connections, each of which has to go silent
    // for the grace before it can be pushed out, while the real client waits
    // its turn in the order it came instead of pushing out another.
    if (std::all_of(held.begin(), held.end(), advancing))
        return std::nullopt;
    // The larger the key, the sooner it gives way.
    const auto key = [&](const HeldConnection& c) {
        if (advancing(c))
            return std::pair<std::int64_t, std::int64_t>(-1, 0);
        return std::pair<std::int64_t, std::int64_t>(std::max(holding.value(c.source), newcomerHolds),
                                                     stoppedForMs(c));
    };
    std::size_t chosen = 0;
    for (std::size_t i = 1; i < held.size(); ++i) {
        if (key(held[i]) > key(held[chosen]))
            chosen = i;
    }
    return chosen;
}

std::optional<ReceivedProgress> receivedProgress(int fd)
{
    tcp_info info {};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
        || length < socklen_t(offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans))
        return std::nullopt;
    // Bytes that arrived and wait to be read: the client did its part and
    // this program is behind, so it has not gone without advancing.
    ReceivedProgress progress;
    progress.bytesReceived = info.tcpi_bytes_received;
    // Only new data: a retransmission is no answer the client could begin a
    // step after.
    progress.bytesSent = info.tcpi_bytes_sent - std::min(info.tcpi_bytes_retrans, info.tcpi_bytes_sent);
    progress.sinceSentMs = info.tcpi_last_data_sent;
    progress.sinceReceivedMs = info.tcpi_last_data_recv;
    progress.bytesAcked = info.tcpi_bytes_acked;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0)
        progress.unacknowledged = std::uint64_t(queued);
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
        progress.received = true;
        progress.unread = true;
        return progress;
    }
    // The times of the last arrival and the last sending start as the time
    // the connection was set up, so one that never sent a byte ages from
    // there. Once this program sent something (a handshake's reply, say),
    // the client is waited on only from then: however long its last bytes
    // waited for this program to take them, it has had only that long to
    // answer.
    progress.received = info.tcpi_bytes_received > 0;
    progress.sinceMs = std::int64_t(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent));
    return progress;
}

bool stoppedBeforeAccepting(const ReceivedProgress& reading, std::int64_t graceMs)
{
    // Its step is its first: from the set-up (nothing was sent to it yet).
    if (reading.bytesReceived == 0)
        return reading.sinceSentMs >= graceMs + kLateHelloMs;
    HeldConnection connection;
    connection.stepMs = std::max<std::int64_t>(0, reading.sinceSentMs - reading.sinceReceivedMs);
    connection.stepBytes = std::int64_t(reading.bytesReceived);
    // Silence after bytes that wait unread is this program's doing; silence
    // after bytes that were read cannot be (nothing reads a connection in
    // the backlog), so only the pace up to the last byte counts.
    return ConnectionAdmission::stoppedForMs(connection) >= graceMs;
}

void StepPace::beginAnswer(std::int64_t nowMs, const ReceivedProgress& reading)
{
    m_answerBeganMs = nowMs;
    m_answerBaseAcked = reading.bytesAcked;
}

void StepPace::updateTakingAnswer(std::int64_t nowMs, const ReceivedProgress& reading, HeldConnection& connection)
{
    if (reading.unacknowledged == 0)
        beginAnswer(nowMs, reading);
    connection.sinceProgressMs = 0;
    connection.stepMs = std::max<std::int64_t>(0, nowMs - m_answerBeganMs);
    connection.stepBytes = std::int64_t(reading.bytesAcked - std::min(m_answerBaseAcked, reading.bytesAcked));
}

void StepPace::update(std::int64_t nowMs, const ReceivedProgress& reading, HeldConnection& connection,
                      bool answerPending)
{
    if (!m_seen) {
        m_seen = true;
        if (reading.bytesSent == 0) {
            // The first step, from the set-up: every byte counts toward it.
            m_stepBaseBytes = 0;
            m_stepBeganMs = nowMs - reading.sinceSentMs;
        } else {
            m_stepBaseBytes = reading.bytesReceived;
            m_stepBeganMs = nowMs;
        }
    } else if (reading.bytesSent != m_bytesSent) {
        m_stepBaseBytes = m_bytesReceived;
        m_stepBeganMs = nowMs - reading.sinceSentMs;
    }
    m_bytesSent = reading.bytesSent;
    m_bytesReceived = reading.bytesReceived;
    if (answerPending || reading.unread) {
        connection.stepMs = 0;
        connection.stepBytes = 0;
        return;
    }
    connection.stepMs = std::max<std::int64_t>(0, nowMs - m_stepBeganMs);
    connection.stepBytes = std::int64_t(reading.bytesReceived - std::min(m_stepBaseBytes, reading.bytesReceived));
}

} // namespace kavro
