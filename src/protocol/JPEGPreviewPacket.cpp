/*
 * Builds and checks JPEG preview packets. Encoding puts the project identifier's upper-case text
 * in front of an image that passes isPlausibleJPEG. Decoding bounds the whole packet, parses the
 * first 36 bytes as the identifier, then runs the same image test on the rest.
 */
#include "protocol/JPEGPreviewPacket.h"

#include "base/UuidText.h"

namespace kavro {

bool isPlausibleJPEG(QByteArrayView image)
{
    const qsizetype size = image.size();
    if (size < JPEGPreviewPacket::minimumImageBytes || size > JPEGPreviewPacket::maximumImageBytes)
        return false;
    const auto byte = [&](qsizetype i) { return static_cast<quint8>(image.at(i)); };
    // Only the first two and last two bytes are tested; the minimum of 5 bytes above ensures
    // indices 0, 1, size-2 and size-1 all exist.
    return byte(0) == 0xFF && byte(1) == 0xD8 && byte(size - 2) == 0xFF && byte(size - 1) == 0xD9;
}

std::optional<QByteArray> encodeJPEGPreviewPacket(const QUuid& projectID, const QByteArray& jpeg)
{
    if (!isPlausibleJPEG(jpeg))
        return std::nullopt;
    QByteArray out;
    out.reserve(JPEGPreviewPacket::identifierBytes + jpeg.size());
    out.append(uuidUpperText(projectID));
    out.append(jpeg);
    return out;
}

std::optional<JPEGPreviewPacket> decodeJPEGPreviewPacket(QByteArrayView packet)
{
    constexpr qsizetype idBytes = JPEGPreviewPacket::identifierBytes;
    // A packet needs at least 37 bytes, the identifier plus one image byte, and at most 36 +
    // 393,216 = 393,252 bytes.
    if (packet.size() < idBytes + 1 || packet.size() > idBytes + JPEGPreviewPacket::maximumImageBytes)
        return std::nullopt;
    const auto projectID = parseUuidText(packet.data(), idBytes);
    if (!projectID)
        return std::nullopt;
    const QByteArrayView image = packet.sliced(idBytes);
    // Checked in place, so a refused image is never copied.
    if (!isPlausibleJPEG(image))
        return std::nullopt;
    return JPEGPreviewPacket { *projectID, image.toByteArray() };
}

} // namespace kavro
