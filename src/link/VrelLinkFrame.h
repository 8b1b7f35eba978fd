#pragma once

#include "preview/KavroLinkFramePump.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <optional>

// The frames of a nearby-link session: a 4-byte big-endian length (kind byte
// plus payload), the kind byte, the payload.
namespace kavro::VrelLinkFrame {

enum Kind : quint8 {
    json = 1,         // one link message as UTF-8 JSON
    testData = 2,     // link-measurement data
    originalData = 3, // 16-byte transfer UUID, 8-byte offset, file data
    jpegPreview = 4,  // 36-character project UUID text, then a JPEG
    h264Preview = 5,  // an H.264 preview packet
};

inline constexpr qsizetype kLengthBytes = 4;
// Largest length field (kind byte included): the largest H.264 preview
// packet plus one. The frame pump, which reads every session, owns it.
inline constexpr quint32 kMaximumLength = KavroLinkFramePump::maximumFrameLength;
inline constexpr quint32 kMaximumJsonLength = 65'536;
inline constexpr quint32 kMaximumTestDataLength = 262'145;
// Original-file data: 24 header bytes and at least one byte, at most 262,144 in all.
inline constexpr qsizetype kOriginalDataHeaderBytes = 24;
inline constexpr qsizetype kMaximumOriginalDataPayload = 262'144;

// The frame's bytes, or nothing for a payload too long for the length field.
std::optional<QByteArray> encode(quint8 kind, QByteArrayView payload);

// Room in front of a payload for the length field and the kind byte, for a
// frame built in place (see `sealInPlace`).
inline constexpr qsizetype kHeadBytes = kLengthBytes + 1;
// Fills in the length field and the kind byte of a frame whose payload was
// written after `kHeadBytes` of room, so a large payload is not copied.
// `frame` holds at most kMaximumLength + kLengthBytes bytes.
void sealInPlace(QByteArray& frame, quint8 kind);

// What the front of a receive buffer holds.
struct Cut {
    enum class Status { needMore, invalidLength, frame };
    Status status = Status::needMore;
    // The frame body (kind byte and payload) when status is frame; views the buffer.
    QByteArrayView body;
    // Bytes the frame takes in the buffer, length field included.
    qsizetype consumed = 0;
};

// Reads one frame from the front of `buffer`: needMore while fewer than the
// length field or the whole frame are there, invalidLength for a length of
// 0 or above kMaximumLength.
Cut next(QByteArrayView buffer);

} // namespace kavro::VrelLinkFrame
