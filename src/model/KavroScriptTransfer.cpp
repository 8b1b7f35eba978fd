#include "model/KavroScriptTransfer.h"

#include "base/Crypto.h"
#include "base/Text.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QStringDecoder>

namespace kavro {

namespace {

[[noreturn]] void refuse()
{
    throw VrelV2PeerFailure::identity();
}

// Strict decoding: any malformed sequence (a stray continuation byte, an
// overlong form such as C0 AF, an encoded surrogate such as ED A0 80, a code
// point above U+10FFFF, a cut sequence) is a refusal, never a replacement
// character. A leading byte-order mark is kept as a character, so the text
// encodes back to exactly the bytes whose digest was checked.
std::optional<QString> decodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

bool KavroScriptTransfer::isValidScript(const QString& text)
{
    if (text.size() > kMaximumUtf16Units)
        return false;
    if (utf8ByteCount(text) > kMaximumUtf8Bytes)
        return false;
    return !text.trimmed().isEmpty();
}

KavroScriptTransfer::Assembly KavroScriptTransfer::Assembly::begin(const VrelV2PeerMessage& message,
                                                                   const QString& controllerID, const Clock& clock)
{
    Assembly assembly;
    assembly.expiresAt = clock.now() + kLifetimeSeconds;
    if (!message.isValid())
        refuse();
    if (message.controllerID != controllerID)
        refuse();
    if (!message.scriptTransferID || !message.scriptBytes || !message.scriptDigest || !message.scriptChunkCount)
        refuse();
    // The validator bounds the byte count to 1...160,000, so this cannot overflow.
    if (*message.scriptChunkCount != chunkCount(*message.scriptBytes))
        refuse();
    if (message.scriptChunkIndex != qint64(0))
        refuse();
    assembly.transferID = *message.scriptTransferID;
    assembly.controllerID = controllerID;
    assembly.projectID = message.projectID;
    assembly.bytes = *message.scriptBytes;
    assembly.digest = *message.scriptDigest;
    assembly.count = *message.scriptChunkCount;
    return assembly;
}

void KavroScriptTransfer::Assembly::append(const VrelV2PeerMessage& message, const QString& sender,
                                           const Clock& clock)
{
    if (!(clock.now() < expiresAt))
        refuse();
    if (!message.isValid())
        refuse();
    // The sender is compared with the peer that began the transfer; the
    // message's own controllerID was checked against it at the start.
    if (sender != controllerID)
        refuse();
    if (message.projectID != projectID)
        refuse();
    if (message.scriptTransferID != transferID)
        refuse();
    if (message.scriptBytes != bytes || message.scriptDigest != digest || message.scriptChunkCount != count
        || message.scriptChunkIndex != nextIndex || !message.scriptChunk)
        refuse();
    const qint64 held = data.size();
    const qint64 remaining = bytes - held;
    const qint64 length = message.scriptChunk->size();
    const qint64 due = remaining >= kChunkBytes ? kChunkBytes : remaining;
    if (length != due || held + length > bytes)
        refuse();
    data.append(*message.scriptChunk);
    nextIndex += 1;
    expiresAt = clock.now() + kLifetimeSeconds;
}

QString KavroScriptTransfer::Assembly::finish(const Clock& clock) const
{
    if (!(clock.now() < expiresAt))
        refuse();
    if (nextIndex != count)
        refuse();
    if (data.size() != bytes)
        refuse();
    if (sha256HexText(data) != digest)
        refuse();
    const std::optional<QString> text = decodeUtf8(data);
    if (!text || !isValidScript(*text))
        refuse();
    return *text;
}

} // namespace kavro
