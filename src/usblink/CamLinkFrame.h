#pragma once

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

struct CamControl;

// The frame types of the USB camera link. The raw value is the type byte on
// the wire; bytes 25 to 255 are no type.
enum class CamLinkFrameType : quint8 {
    control = 0,
    video = 1,
    teleprompter = 2,
    cameraCut = 3,
    viewerFeed = 4,
    fileMeta = 5,
    fileChunk = 6,
    fileDone = 7,
    teleControl = 8,
    telePlayhead = 9,
    liveQueueState = 10,
    liveQueueControl = 11,
    phoneFileMeta = 12,
    phoneFileChunk = 13,
    phoneFileDone = 14,
    phoneFileAck = 15,
    fileAck = 16,
    deviceHello = 17,
    deviceFileMeta = 18,
    deviceFileChunk = 19,
    deviceFileDone = 20,
    deviceFileAck = 21,
    pairHello = 22,
    pairResponse = 23,
    h264Preview = 24,
};

constexpr quint8 rawValue(CamLinkFrameType type) noexcept { return quint8(type); }
std::optional<CamLinkFrameType> camLinkFrameTypeFromRawValue(quint8 raw) noexcept;

// A parser failure. Code 1: a length field of 0 or over the maximum; code 2:
// a type byte that names no frame type.
class CamLinkFrameError : public Error {
public:
    enum Code { badLength = 1, unknownType = 2 };

    CamLinkFrameError(Code code, QString message);

    Code code() const noexcept { return m_code; }

    static const QString errorDomain; // "CamLinkFrame"

private:
    Code m_code;
};

// The USB camera link's framing, both directions: a 4-byte big-endian length
// (payload length + 1), the type byte, then the payload. Frames follow each
// other with nothing in between.
class CamLinkFrame {
public:
    static constexpr quint32 maxLength = 0xC00000;

    struct Message {
        CamLinkFrameType type = CamLinkFrameType::control;
        QByteArray payload;

        friend bool operator==(const Message&, const Message&) = default;
    };

    // One whole frame. Callers keep their payloads far below the maximum; the
    // encoder does not check it.
    static QByteArray encode(CamLinkFrameType type, const QByteArray& payload);
    // A control message as a `control` frame of its compact JSON. Throws
    // EncodingError (a number JSON cannot hold) and then builds no frame.
    static QByteArray encode(const CamControl& control);

    // Cuts frames out of a byte stream, one per next(). A failure leaves the
    // buffered bytes as they were; the connection is then given up.
    class Parser {
    public:
        void append(const QByteArray& bytes);
        // The next whole frame, or nothing until more bytes arrive. Throws
        // CamLinkFrameError as soon as the length field is there and wrong,
        // or the whole frame is there and its type unknown.
        std::optional<Message> next();
        void reset();

        // Bytes received and not yet taken out as frames.
        qsizetype buffered() const noexcept { return m_buffer.size() - m_consumed; }

    private:
        QByteArray m_buffer;
        // Bytes at the front of m_buffer already taken out as frames. They are
        // removed together when no whole frame is left (or before the buffer
        // grows), so a read full of small frames is not shifted once per frame.
        qsizetype m_consumed = 0;
    };
};

} // namespace kavro
