#pragma once

#include "protocol/VrelLinkRole.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace kavro {

// The nearby link's control record, one per JSON frame: handshake, wrapped
// peer messages, link measurements and the original-file transfer.
struct VrelLinkMessage {
    QString type;
    std::optional<qint64> version;
    std::optional<QString> deviceID;
    std::optional<QString> name;
    std::optional<QString> platform;
    std::optional<VrelLinkRole> role;
    std::optional<QString> testID;
    std::optional<qint64> bytes;
    std::optional<QString> digest;
    std::optional<QString> detail;
    std::optional<QString> nonce;
    std::optional<QString> proof;
    std::optional<QStringList> capabilities;
    std::optional<QString> transferID;
    std::optional<QString> fileName;
    std::optional<qint64> offset;
    std::optional<QString> accountCredential;
    std::optional<QString> accountProof;
    std::optional<VrelV2PeerMessage> sessionMessage;

    static VrelLinkMessage fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    // The compact wire form of a JSON frame. Throws EncodingError.
    QByteArray encode() const;
    // Nothing for a frame longer than the received-frame limit or a text
    // that is no decodable link message. Checks nothing beyond decoding.
    static std::optional<VrelLinkMessage> decode(QByteArrayView json);

    // The form a session message is measured in before it is sent: indented,
    // sorted keys, ISO-8601 dates. Throws EncodingError.
    QByteArray measuringForm() const;
    // True when the measuring form takes at most maximumMeasuredBytes; a
    // message that cannot be put in that form does not fit.
    bool fitsMeasuringLimit() const;

    // Handshake version written in every challenge and hello.
    static constexpr qint64 protocolVersion = 2;
    // The measuring form of a session message may take at most this many bytes.
    static constexpr qsizetype maximumMeasuredBytes = 65'535;
    // A received JSON frame may take at most this many bytes.
    static constexpr qsizetype maximumReceivedFrameBytes = 65'536;
    // A hello may list at most this many capabilities of at most this many UTF-8 bytes.
    static constexpr qsizetype maximumCapabilities = 16;
    static constexpr qsizetype maximumCapabilityBytes = 64;
};

// Capability texts of a hello, in the order a hello lists them.
namespace VrelLinkCapability {
inline constexpr char originalFile[] = "original-file-v1";
inline constexpr char session[] = "kavro-session-v1";
inline constexpr char prompterSeek[] = "kavro-prompter-seek-v1";
inline constexpr char h264Preview[] = "kavro-h264-preview-v1";
inline constexpr char watchControl[] = "kavro-watch-control-v1";
// All five, in hello order.
QStringList all();
} // namespace VrelLinkCapability

} // namespace kavro
