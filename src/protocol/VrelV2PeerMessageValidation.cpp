/*
 * Decides whether a peer message is structurally acceptable: isValid runs a fixed series of
 * numbered rules and returns false at the first one that fails, and true only when every rule
 * passes. Small helpers let an absent optional field pass and check a present one against the
 * limits given at each call. Nested records such as controls, the control command, camera
 * capabilities and the Watch command and context are judged by their own isValid. Several rules
 * tie a field to one kind, for example promptAcknowledgement only on promptState and watchCommand
 * exactly on watchAction.
 */
#include "protocol/VrelV2PeerMessage.h"

#include "base/Crypto.h"
#include "protocol/ProtocolChecks.h"
#include "base/UuidText.h"

namespace kavro {

namespace {

using Kind = VrelV2PeerMessage::Kind;

// An absent value passes; a present integer is checked with integerWithin against the given
// limits, for example within<qint64>(scriptChunkIndex, 0, 53).
template<typename T>
bool within(const std::optional<T>& value, T minimum, T maximum)
{
    return !value || integerWithin(*value, minimum, maximum);
}

// Non-template overload for doubles: a call such as within(speed, 1.0, 2000.0) prefers it over the
// template, so double fields go through finiteWithin.
bool within(const std::optional<double>& value, double minimum, double maximum)
{
    return !value || finiteWithin(*value, minimum, maximum);
}

// Limits count UTF-8 bytes, not characters; an absent text passes.
bool textWithin(const std::optional<QString>& text, qsizetype minimum, qsizetype maximum)
{
    return !text || utf8BytesWithin(*text, minimum, maximum);
}

// Exact, case-sensitive match, so "Portrait" fails.
bool isOrientation(const QString& text)
{
    return text == QLatin1String("portrait") || text == QLatin1String("landscape");
}

// Caps the list at 256 settings, each setting at 512 choices and each choice value at a size of
// 1024; an empty list passes.
bool validSonySettings(const QList<KavroSonySettingSnapshot>& settings)
{
    if (settings.size() > 256)
        return false;
    for (const KavroSonySettingSnapshot& setting : settings) {
        if (setting.choices.size() > 512)
            return false;
        for (const KavroSonySettingSnapshot::Choice& choice : setting.choices) {
            if (choice.value.size() > 1024)
                return false;
        }
    }
    return true;
}

// Accepts zero, one or two known orientations with no repeat: [portrait, landscape] passes, while
// [portrait, portrait] and any three-entry list fail.
bool validOrientations(const QStringList& orientations)
{
    if (orientations.size() > 2)
        return false;
    for (const QString& orientation : orientations) {
        if (!isOrientation(orientation))
            return false;
    }
    // Once the size is at most two and every entry is known, comparing the two entries is the
    // whole duplicate check.
    return orientations.size() < 2 || orientations.at(0) != orientations.at(1);
}

} // namespace

bool VrelV2PeerMessage::isValid() const
{
    // 1
    if (!isUuidText(controllerID))
        return false;
    // 2, 3
    if (controls && !controls->isValid())
        return false;
    if (controlCommand && !controlCommand->isValid())
        return false;
    // 4
    if (!textWithin(formatID, 0, 60))
        return false;
    // 5
    if (camera && !camera->isValid())
        return false;
    // 6
    if (!textWithin(script, 0, 4500))
        return false;
    // 7
    if (promptAcknowledgement && kind != Kind::promptState)
        return false;
    // 8
    if (watchCommand) {
        // A Watch command must be valid, belong to this message's project and ride only on
        // watchAction; the else branch makes the link two-way.
        if (!watchCommand->isValid() || watchCommand->projectID != projectID || kind != Kind::watchAction)
            return false;
    } else if (kind == Kind::watchAction) {
        return false;
    }
    // 9
    if (watchContext
        && (!watchContext->isValid() || watchContext->projectID != projectID || kind != Kind::response))
        return false;
    // 10 to 13
    if (scriptChunk && (scriptChunk->isEmpty() || scriptChunk->size() > 3000))
        return false;
    // Zero-based chunk index 0 to 53 against a chunk count of 1 to 54; scriptBytes below adds a
    // total cap of 160,000.
    if (!within<qint64>(scriptChunkIndex, 0, 53))
        return false;
    if (!within<qint64>(scriptChunkCount, 1, 54))
        return false;
    if (!within<qint64>(scriptBytes, 1, 160'000))
        return false;
    // 14
    if (scriptDigest && !isLowercaseSHA256Hex(*scriptDigest))
        return false;
    // 15
    if (sonyValue && sonyValue->size() > 1024)
        return false;
    // 16
    if (sonySettings && !validSonySettings(*sonySettings))
        return false;
    // 17
    if (cameraSource && *cameraSource != QLatin1String("local") && *cameraSource != QLatin1String("sony"))
        return false;
    // 18
    if (!textWithin(cameraSourceName, 0, 512))
        return false;
    // 19
    if (seekToken && *seekToken < 0)
        return false;
    if (!within(seekProgress, 0.0, 1.0))
        return false;
    // Seek token and seek progress travel as a pair, except that promptProgress may carry either
    // one alone; a promptState with only seekToken fails.
    if (seekToken.has_value() != seekProgress.has_value() && kind != Kind::promptProgress)
        return false;
    // 20
    if (!within<qint32>(previewWidth, 1, 8192) || !within<qint32>(previewHeight, 1, 8192))
        return false;
    // A preview size needs both dimensions or neither.
    if (previewWidth.has_value() != previewHeight.has_value())
        return false;
    // 21
    if (!textWithin(previewDetail, 0, 512))
        return false;
    // 22
    if (previewCodec && *previewCodec != QLatin1String("h264") && *previewCodec != QLatin1String("jpeg"))
        return false;
    // 23
    if (previewKeyframeRequested == true && kind != Kind::cameraPreview)
        return false;
    // 24
    if (!textWithin(originalObjectID, 1, 2048))
        return false;
    // 25
    if (previewFullHD == true) {
        if (!previewWidth || !previewHeight)
            return false;
        // Full HD is judged by the shorter and longer side, so 1920x1080 and 1080x1920 both pass
        // while 1280x720 fails.
        if (std::min(*previewWidth, *previewHeight) < 1080 || std::max(*previewWidth, *previewHeight) < 1920)
            return false;
    }
    // 26
    if (recordingOrientation ? !isOrientation(*recordingOrientation) : kind == Kind::cameraOrientation)
        return false;
    // 27
    if (supportedRecordingOrientations && !validOrientations(*supportedRecordingOrientations))
        return false;
    // 28, 29
    if (!textWithin(detail, 0, maximumDetailBytes))
        return false;
    if (!textWithin(outcome, 0, 32))
        return false;
    // 30 to 38
    if (!within(speed, 1.0, 2000.0))
        return false;
    if (!within<qint64>(focusStart, 0, 100'000) || !within<qint64>(focusEnd, 0, 100'000))
        return false;
    if (!within(fontSize, 10.0, 400.0))
        return false;
    if (!within(lineSpacing, 0.0, 1.5))
        return false;
    if (!within(sideMargin, 0.0, 240.0))
        return false;
    if (!within(readingLine, 0.0, 1.0))
        return false;
    if (!within(progress, 0.0, 1.0))
        return false;
    if (!within(height, 0.0, 1'000'000.0))
        return false;
    // 39
    if (receipt
        && (receipt->bytes <= 0 || !utf8BytesWithin(receipt->sourceObjectID, 0, 2048)
            || !utf8BytesWithin(receipt->sourceDeviceID, 0, 200) || receipt->localURL))
        return false;
    return true;
}

} // namespace kavro
