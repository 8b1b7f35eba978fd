#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

struct VrelV2H264PreviewPacket;

// One H.264 preview frame of a remote camera's live preview, as carried by
// the binary preview packet.
struct VrelV2H264PreviewFrame {
    QUuid streamID;
    quint64 sequence = 0;
    qint32 width = 0;
    qint32 height = 0;
    bool keyframe = false;
    qint64 ptsValue = 0;
    qint32 ptsTimescale = 0;
    // On a key frame: the SPS then the PPS, each a bare NAL unit. Otherwise empty.
    QList<QByteArray> parameterSets;
    // NAL units, each preceded by its 4-byte big-endian length.
    QByteArray avcc;

    static constexpr qint32 maximumSide = 4096;
    static constexpr qint32 maximumTimescale = 1'000'000'000;
    static constexpr qsizetype maximumParameterSetBytes = 8192;
    static constexpr qsizetype maximumAVCCBytes = 524'288;
    static constexpr int maximumNALUnits = 512;
    static constexpr qsizetype headerBytes = 90;
    static constexpr qsizetype maximumPacketBytes =
        headerBytes + 2 * maximumParameterSetBytes + maximumAVCCBytes;
    static constexpr quint8 packetVersion = 1;

    bool isValid() const;

    // The cursor of the packet reader: every read takes the next bytes and
    // advances, or yields nothing and stays put when too few bytes remain.
    class Reader {
    public:
        Reader(const char* data, qsizetype size) : m_data(data), m_size(size) {}

        std::optional<quint64> readBigEndian(int count);
        std::optional<QByteArray> readBytes(qsizetype count);
        // Like readBytes, without copying: the view lives as long as the data.
        std::optional<QByteArrayView> readView(qsizetype count);

        qsizetype offset() const { return m_offset; }
        qsizetype remaining() const { return m_size - m_offset; }
        bool atEnd() const { return m_offset == m_size; }

    private:
        const char* m_data;
        qsizetype m_size;
        qsizetype m_offset = 0;
    };

    // A read packet whose payload still lies in the packet's bytes: every
    // reading rule and the frame's validity are established, nothing is
    // copied yet. Lives as long as those bytes.
    struct PacketView {
        QUuid projectID;
        QUuid streamID;
        quint64 sequence = 0;
        qint32 width = 0;
        qint32 height = 0;
        bool keyframe = false;
        qint64 ptsValue = 0;
        qint32 ptsTimescale = 0;
        QByteArrayView sps; // both empty on a frame that is not a key frame
        QByteArrayView pps;
        QByteArrayView avcc;

        // The packet as values of its own.
        VrelV2H264PreviewPacket toPacket() const;
    };

    // Nothing when the frame is not valid.
    static std::optional<QByteArray> encodePacket(const QUuid& projectID, const VrelV2H264PreviewFrame& frame);
    // Nothing when the packet breaks any reading rule or holds an invalid frame.
    static std::optional<VrelV2H264PreviewPacket> decodePacket(QByteArrayView packet);
    // decodePacket without the copy: the same rules, in one pass over the bytes.
    static std::optional<PacketView> readPacket(QByteArrayView packet);

    bool operator==(const VrelV2H264PreviewFrame&) const = default;
};

// What a read H.264 preview packet holds.
struct VrelV2H264PreviewPacket {
    QUuid projectID;
    VrelV2H264PreviewFrame frame;

    bool operator==(const VrelV2H264PreviewPacket&) const = default;
};

} // namespace kavro
