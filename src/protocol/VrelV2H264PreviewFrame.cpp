/*
 * Checks, writes and reads the binary packet that carries one H.264 preview frame. The packet is a
 * 90-byte fixed header followed by the SPS, the PPS and the AVCC payload. isValidFrame holds every
 * frame rule over borrowed bytes, so isValid, encodePacket and readPacket all apply the same
 * rules. readPacket checks a packet in place and gives a PacketView into its bytes. toPacket then
 * copies those bytes out, and decodePacket is readPacket followed by toPacket.
 */
#include "protocol/VrelV2H264PreviewFrame.h"

#include "base/UuidText.h"

#include <QtCore/QtEndian>

namespace kavro {

namespace {

constexpr quint8 nalTypeSPS = 7;
constexpr quint8 nalTypePPS = 8;
constexpr quint8 nalTypeSlice = 1;
constexpr quint8 nalTypeIDR = 5;

// Writes the low `count` bytes of value, most significant first. Example: value 0x0102 with count
// 2 appends 0x01 then 0x02. Higher bytes beyond count are dropped.
void appendBigEndian(QByteArray& out, quint64 value, int count)
{
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8)
        out.append(static_cast<char>((value >> shift) & 0xFF));
}

} // namespace

namespace {

struct FrameParts {
    qint32 width;
    qint32 height;
    bool keyframe;
    qint64 ptsValue;
    qint32 ptsTimescale;
    qsizetype parameterSetCount;
    QByteArrayView sps;
    QByteArrayView pps;
    QByteArrayView avcc;
};

// The mask 0x9F clears the two nal_ref_idc bits of the NAL header but keeps the forbidden bit. A
// set forbidden bit therefore fails the match. Example: header 0x67 masks to 0x07, an SPS.
bool isParameterSet(QByteArrayView unit, quint8 type)
{
    return !unit.isEmpty() && unit.size() <= VrelV2H264PreviewFrame::maximumParameterSetBytes
        && (static_cast<quint8>(unit.at(0)) & 0x9F) == type;
}

// Validity over borrowed bytes, so that a packet is checked before its
// payload is copied.
bool isValidFrame(const FrameParts& f)
{
    using F = VrelV2H264PreviewFrame;
    if (f.width < 1 || f.width > F::maximumSide || f.height < 1 || f.height > F::maximumSide)
        return false;
    if (f.ptsValue < 0)
        return false;
    if (f.ptsTimescale < 1 || f.ptsTimescale > F::maximumTimescale)
        return false;
    if (f.avcc.isEmpty() || f.avcc.size() > F::maximumAVCCBytes)
        return false;
    // A key frame needs exactly two parameter sets, SPS then PPS, each non-empty and within the
    // byte limit. Any other frame must carry none.
    if (f.keyframe) {
        if (f.parameterSetCount != 2 || !isParameterSet(f.sps, nalTypeSPS) || !isParameterSet(f.pps, nalTypePPS))
            return false;
    } else if (f.parameterSetCount != 0) {
        return false;
    }

    const auto* data = reinterpret_cast<const quint8*>(f.avcc.data());
    const qsizetype size = f.avcc.size();
    qsizetype offset = 0;
    int units = 0;
    bool slice = false;
    bool idr = false;
    // Walks the length-prefixed NAL units. Each one must have its whole 4-byte prefix and a
    // non-zero length that fits in the bytes left, so the walk ends exactly at the end of the
    // payload or fails.
    while (offset < size) {
        if (size - offset < 4)
            return false;
        const quint32 length = qFromBigEndian<quint32>(data + offset);
        offset += 4;
        if (length == 0 || static_cast<quint64>(length) > static_cast<quint64>(size - offset))
            return false;
        const quint8 header = data[offset];
        const quint8 type = header & 0x1F;
        // The forbidden bit must be clear. Types outside 1 to 23 are refused.
        if ((header & 0x80) != 0 || type < 1 || type > 23)
            return false;
        if (++units > F::maximumNALUnits)
            return false;
        if (type == nalTypeSlice)
            slice = true;
        else if (type == nalTypeIDR)
            slice = idr = true;
        offset += length;
    }
    // At least one slice (type 1 or 5) must be present, and an IDR slice must be present exactly
    // when the frame is marked as a key frame. Example: a key frame whose only unit is type 1
    // fails.
    return slice && idr == f.keyframe;
}

} // namespace

bool VrelV2H264PreviewFrame::isValid() const
{
    const qsizetype count = parameterSets.size();
    // Missing sets become empty views, which isParameterSet refuses. A key frame with fewer than
    // two sets therefore fails through the count check either way.
    return isValidFrame({ width, height, keyframe, ptsValue, ptsTimescale, count,
        count > 0 ? QByteArrayView(parameterSets.at(0)) : QByteArrayView(),
        count > 1 ? QByteArrayView(parameterSets.at(1)) : QByteArrayView(), avcc });
}

std::optional<quint64> VrelV2H264PreviewFrame::Reader::readBigEndian(int count)
{
    // Only 1 to 8 bytes fit the 64-bit result. A failed read leaves the offset unchanged.
    if (count < 1 || count > 8 || remaining() < count)
        return std::nullopt;
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | static_cast<quint8>(m_data[m_offset + i]);
    m_offset += count;
    return value;
}

std::optional<QByteArrayView> VrelV2H264PreviewFrame::Reader::readView(qsizetype count)
{
    if (count < 0 || remaining() < count)
        return std::nullopt;
    QByteArrayView view(m_data + m_offset, count);
    m_offset += count;
    return view;
}

std::optional<QByteArray> VrelV2H264PreviewFrame::Reader::readBytes(qsizetype count)
{
    const auto view = readView(count);
    if (!view)
        return std::nullopt;
    return view->toByteArray();
}

std::optional<QByteArray> VrelV2H264PreviewFrame::encodePacket(const QUuid& projectID, const VrelV2H264PreviewFrame& frame)
{
    if (!frame.isValid())
        return std::nullopt;
    // For a valid frame the list holds either nothing or exactly SPS and PPS, so first and last
    // are those two. Each is at most 8192 bytes, so it fits the 2-byte length fields written
    // below.
    const qsizetype spsBytes = frame.parameterSets.isEmpty() ? 0 : frame.parameterSets.first().size();
    const qsizetype ppsBytes = frame.parameterSets.isEmpty() ? 0 : frame.parameterSets.last().size();
    QByteArray out;
    out.reserve(headerBytes + spsBytes + ppsBytes + frame.avcc.size());
    out.append(uuidUpperText(projectID));
    // Appended in the order whose offsets readPacket reads: version byte at 36, stream UUID at 37,
    // sequence at 53, width 61, height 65, key flag 69, pts 70, timescale 78, then SPS, PPS and
    // AVCC lengths at 82, 84 and 86.
    out.append(static_cast<char>(packetVersion));
    out.append(frame.streamID.toRfc4122());
    appendBigEndian(out, frame.sequence, 8);
    appendBigEndian(out, static_cast<quint32>(frame.width), 4);
    appendBigEndian(out, static_cast<quint32>(frame.height), 4);
    out.append(static_cast<char>(frame.keyframe ? 1 : 0));
    appendBigEndian(out, static_cast<quint64>(frame.ptsValue), 8);
    appendBigEndian(out, static_cast<quint32>(frame.ptsTimescale), 4);
    appendBigEndian(out, static_cast<quint64>(spsBytes), 2);
    appendBigEndian(out, static_cast<quint64>(ppsBytes), 2);
    appendBigEndian(out, static_cast<quint64>(frame.avcc.size()), 4);
    for (const QByteArray& set : frame.parameterSets)
        out.append(set);
    out.append(frame.avcc);
    return out;
}

std::optional<VrelV2H264PreviewFrame::PacketView> VrelV2H264PreviewFrame::readPacket(QByteArrayView packet)
{
    // Every size is settled before any payload byte is looked at. The header
    // has a fixed layout, so once the packet is known to hold it, its fields
    // are read in place.
    if (packet.size() < headerBytes || packet.size() > maximumPacketBytes)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const uchar*>(packet.data());
    // Byte 36 is the version and byte 69 the key-frame flag, which must be 0 or 1.
    if (bytes[36] != packetVersion || bytes[69] > 1)
        return std::nullopt;
    const quint16 spsBytes = qFromBigEndian<quint16>(bytes + 82);
    const quint16 ppsBytes = qFromBigEndian<quint16>(bytes + 84);
    const quint32 avccBytes = qFromBigEndian<quint32>(bytes + 86);
    // The sum is done in 64 bits, so three maximal lengths cannot wrap before they are compared
    // with the packet size.
    if (spsBytes > maximumParameterSetBytes || ppsBytes > maximumParameterSetBytes || avccBytes > maximumAVCCBytes)
        return std::nullopt;
    // Exactly the declared lengths follow the header: no byte missing, none trailing.
    if (static_cast<quint64>(packet.size() - headerBytes) != quint64(spsBytes) + ppsBytes + avccBytes)
        return std::nullopt;

    PacketView view;
    view.width = static_cast<qint32>(qFromBigEndian<quint32>(bytes + 61));
    view.height = static_cast<qint32>(qFromBigEndian<quint32>(bytes + 65));
    view.keyframe = bytes[69] == 1;
    view.ptsValue = static_cast<qint64>(qFromBigEndian<quint64>(bytes + 70));
    view.ptsTimescale = static_cast<qint32>(qFromBigEndian<quint32>(bytes + 78));
    view.sps = packet.sliced(headerBytes, spsBytes);
    view.pps = packet.sliced(headerBytes + spsBytes, ppsBytes);
    view.avcc = packet.sliced(headerBytes + spsBytes + ppsBytes, avccBytes);
    // If only one set length is non-zero, the count is still 2. The empty set then fails
    // isParameterSet, so such a packet is refused.
    const qsizetype setCount = (spsBytes == 0 && ppsBytes == 0) ? 0 : 2;
    if (!isValidFrame({ view.width, view.height, view.keyframe, view.ptsValue, view.ptsTimescale, setCount, view.sps, view.pps,
            view.avcc }))
        return std::nullopt;
    // The project text is parsed only after the cheaper size and frame checks have passed.
    const auto projectID = parseUuidText(packet.data(), 36);
    if (!projectID)
        return std::nullopt;
    view.projectID = *projectID;
    view.streamID = QUuid::fromRfc4122(packet.sliced(37, 16));
    view.sequence = qFromBigEndian<quint64>(bytes + 53);
    return view;
}

VrelV2H264PreviewPacket VrelV2H264PreviewFrame::PacketView::toPacket() const
{
    VrelV2H264PreviewPacket result;
    result.projectID = projectID;
    VrelV2H264PreviewFrame& frame = result.frame;
    frame.streamID = streamID;
    frame.sequence = sequence;
    frame.width = width;
    frame.height = height;
    frame.keyframe = keyframe;
    frame.ptsValue = ptsValue;
    frame.ptsTimescale = ptsTimescale;
    // Sets are copied only when present, so a non-key frame ends with an empty list and compares
    // equal to the frame that was encoded.
    if (!sps.isEmpty() || !pps.isEmpty())
        frame.parameterSets = { sps.toByteArray(), pps.toByteArray() };
    frame.avcc = avcc.toByteArray();
    return result;
}

std::optional<VrelV2H264PreviewPacket> VrelV2H264PreviewFrame::decodePacket(QByteArrayView packet)
{
    const auto view = readPacket(packet);
    if (!view)
        return std::nullopt;
    return view->toPacket();
}

} // namespace kavro
