/*
 * Splits a byte stream into frames and builds them: a big-endian length of kLengthBytes, counting
 * the kind byte plus the payload, followed by the kind and then the payload. encode copies a
 * payload into a new frame. sealInPlace writes only the head of a block whose first bytes were
 * reserved for it. next cuts one frame off a received buffer.
 */
#include "link/VrelLinkFrame.h"

#include <QtCore/QtEndian>

#include <limits>

namespace kavro::VrelLinkFrame {

std::optional<QByteArray> encode(quint8 kind, QByteArrayView payload)
{
    // The length field also counts the kind byte, so the payload must leave room for it within 32
    // bits.
    if (quint64(payload.size()) + 1 > std::numeric_limits<quint32>::max())
        return std::nullopt;
    QByteArray frame(kLengthBytes + 1 + payload.size(), Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(payload.size() + 1), frame.data());
    frame[kLengthBytes] = char(kind);
    if (!payload.isEmpty())
        std::memcpy(frame.data() + kLengthBytes + 1, payload.data(), size_t(payload.size()));
    return frame;
}

void sealInPlace(QByteArray& frame, quint8 kind)
{
    Q_ASSERT(frame.size() > kHeadBytes - 1 && frame.size() <= qsizetype(kMaximumLength) + kLengthBytes);
    qToBigEndian<quint32>(quint32(frame.size() - kLengthBytes), frame.data());
    frame[kLengthBytes] = char(kind);
}

Cut next(QByteArrayView buffer)
{
    Cut cut;
    // With too few bytes for the length or the body, the cut is returned as default-constructed,
    // to wait for more data.
    if (buffer.size() < kLengthBytes)
        return cut;
    const quint32 length = qFromBigEndian<quint32>(buffer.data());
    // Zero is invalid because every frame carries a kind byte. An oversized length is rejected
    // before its body arrives.
    if (length == 0 || length > kMaximumLength) {
        cut.status = Cut::Status::invalidLength;
        return cut;
    }
    if (buffer.size() < kLengthBytes + qsizetype(length))
        return cut;
    cut.status = Cut::Status::frame;
    cut.body = buffer.sliced(kLengthBytes, length);
    cut.consumed = kLengthBytes + qsizetype(length);
    return cut;
}

} // namespace kavro::VrelLinkFrame
