#include "protocol/VrelV2H264PreviewFrame.h"

#include "protocol/UuidText.h"

#include <QtCore/QtEndian>

namespace kavro {

namespace {

constexpr quint8 nalTypeSPS = 7;
constexpr quint8 nalTypePPS = 8;
constexpr quint8 nalTypeSlice = 1;
constexpr quint8 nalTypeIDR = 5;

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
    while (offset < size) {
        if (size - offset < 4)
            return false;
        const quint32 length = qFromBigEndian<quint32>(data + offset);
        offset += 4;
        if (length == 0 || static_cast<quint64>(length) > static_cast<quint64>(size - offset))
            return false;
        const quint8 header = data[offset];
        const quint8 type = header & 0x1F;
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
    return slice && idr == f.keyframe;
}

} // namespace

bool VrelV2H264PreviewFrame::isValid() const
{
    const qsizetype count = parameterSets.size();
    return isValidFrame({ width, height, keyframe, ptsValue, ptsTimescale, count,
        count > 0 ? QByteArrayView(parameterSets.at(0)) : QByteArrayView(),
        count > 1 ? QByteArrayView(parameterSets.at(1)) : QByteArrayView(), avcc });
}

std::optional<quint64> VrelV2H264PreviewFrame::Reader::readBigEndian(int count)
{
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
    const qsizetype spsBytes = frame.parameterSets.isEmpty() ? 0 : frame.parameterSets.first().size();
    const qsizetype ppsBytes = frame.parameterSets.isEmpty() ? 0 : frame.parameterSets.last().size();
    QByteArray out;
    out.reserve(headerBytes + spsBytes + ppsBytes + frame.avcc.size());
    out.append(uuidUpperText(projectID));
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

std::optional<VrelV2H264PreviewPacket> VrelV2H264PreviewFrame::decodePacket(QByteArrayView packet)
{
    // Every size is settled before any payload byte is copied.
    if (packet.size() < headerBytes || packet.size() > maximumPacketBytes)
        return std::nullopt;
    const auto projectID = parseUuidText(packet.data(), 36);
    if (!projectID)
        return std::nullopt;
    Reader reader(packet.data(), packet.size());
    reader.readView(36);

    const auto version = reader.readBigEndian(1);
    if (!version || *version != packetVersion)
        return std::nullopt;
    const auto streamBytes = reader.readView(16);
    const auto sequence = reader.readBigEndian(8);
    const auto width = reader.readBigEndian(4);
    const auto height = reader.readBigEndian(4);
    const auto keyframe = reader.readBigEndian(1);
    const auto ptsValue = reader.readBigEndian(8);
    const auto ptsTimescale = reader.readBigEndian(4);
    if (!streamBytes || !sequence || !width || !height || !keyframe || !ptsValue || !ptsTimescale)
        return std::nullopt;
    if (*keyframe > 1)
        return std::nullopt;
    const auto spsBytes = reader.readBigEndian(2);
    const auto ppsBytes = reader.readBigEndian(2);
    const auto avccBytes = reader.readBigEndian(4);
    if (!spsBytes || !ppsBytes || !avccBytes)
        return std::nullopt;
    if (*spsBytes > static_cast<quint64>(maximumParameterSetBytes)
        || *ppsBytes > static_cast<quint64>(maximumParameterSetBytes)
        || *avccBytes > static_cast<quint64>(maximumAVCCBytes))
        return std::nullopt;
    if (static_cast<quint64>(reader.remaining()) != *spsBytes + *ppsBytes + *avccBytes)
        return std::nullopt;
    const auto sps = reader.readView(static_cast<qsizetype>(*spsBytes));
    const auto pps = reader.readView(static_cast<qsizetype>(*ppsBytes));
    const auto avcc = reader.readView(static_cast<qsizetype>(*avccBytes));
    if (!sps || !pps || !avcc || !reader.atEnd())
        return std::nullopt;

    const qint32 frameWidth = static_cast<qint32>(static_cast<quint32>(*width));
    const qint32 frameHeight = static_cast<qint32>(static_cast<quint32>(*height));
    const qint64 framePts = static_cast<qint64>(*ptsValue);
    const qint32 frameTimescale = static_cast<qint32>(static_cast<quint32>(*ptsTimescale));
    const bool isKeyframe = *keyframe == 1;
    const qsizetype setCount = (sps->isEmpty() && pps->isEmpty()) ? 0 : 2;
    if (!isValidFrame({ frameWidth, frameHeight, isKeyframe, framePts, frameTimescale, setCount, *sps, *pps, *avcc }))
        return std::nullopt;

    VrelV2H264PreviewPacket result;
    result.projectID = *projectID;
    VrelV2H264PreviewFrame& frame = result.frame;
    frame.streamID = QUuid::fromRfc4122(*streamBytes);
    frame.sequence = *sequence;
    frame.width = frameWidth;
    frame.height = frameHeight;
    frame.keyframe = isKeyframe;
    frame.ptsValue = framePts;
    frame.ptsTimescale = frameTimescale;
    if (setCount == 2)
        frame.parameterSets = { sps->toByteArray(), pps->toByteArray() };
    frame.avcc = avcc->toByteArray();
    return result;
}

} // namespace kavro
