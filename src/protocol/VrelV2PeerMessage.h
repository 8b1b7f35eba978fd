#pragma once

#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/KavroWatchCommand.h"
#include "protocol/KavroWatchContext.h"
#include "base/Json.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"
#include "protocol/VrelV2OriginalReceipt.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The one record that devices on the same account exchange once a session
// is up: commands, replies, teleprompter state and progress, preview
// negotiation and relayed Watch requests. `kind` says which; each kind uses
// a subset of the optional fields. Field order is the wire order.
struct VrelV2PeerMessage {
    enum class Kind {
        claimCamera,
        cameraStart,
        cameraStop,
        cameraFinalize,
        cameraRetake,
        cameraState,
        originalRequest,
        claimPrompter,
        promptChunk,
        promptState,
        promptProgress,
        takeoverRequest,
        response,
        cameraCapabilities,
        cameraFormat,
        cameraSwitchLens,
        cameraPreview,
        cameraControl,
        cameraOrientation,
        watchContextRequest,
        watchAction,
    };

    QUuid id;
    QUuid projectID;
    QString controllerID;
    Kind kind = Kind::claimCamera;
    std::optional<QUuid> replyTo;
    std::optional<QUuid> captureID;
    std::optional<QUuid> transferID;
    std::optional<QString> outcome;
    std::optional<QString> detail;
    std::optional<VrelV2OriginalReceipt> receipt;
    std::optional<quint64> sequence;
    std::optional<bool> promptAcknowledgement;
    std::optional<qint64> promptToken;
    std::optional<qint64> seekToken;
    std::optional<double> seekProgress;
    std::optional<QString> script;
    std::optional<QUuid> scriptTransferID;
    std::optional<qint64> scriptChunkIndex;
    std::optional<qint64> scriptChunkCount;
    std::optional<QByteArray> scriptChunk;
    std::optional<qint64> scriptBytes;
    std::optional<QString> scriptDigest;
    std::optional<double> speed;
    std::optional<double> fontSize;
    std::optional<double> lineSpacing;
    std::optional<double> sideMargin;
    std::optional<double> readingLine;
    std::optional<qint64> focusStart;
    std::optional<qint64> focusEnd;
    std::optional<bool> mirror;
    std::optional<bool> playing;
    std::optional<bool> recording;
    std::optional<double> progress;
    std::optional<double> height;
    std::optional<QString> targetRole;
    std::optional<VrelV2CameraCapabilities> camera;
    std::optional<QString> formatID;
    std::optional<bool> previewEnabled;
    std::optional<VrelV2CaptureControls> controls;
    std::optional<VrelV2CaptureControlCommand> controlCommand;
    std::optional<QList<KavroSonySettingSnapshot>> sonySettings;
    std::optional<quint16> sonyCode;
    std::optional<QByteArray> sonyValue;
    std::optional<QString> cameraSource;
    std::optional<QString> cameraSourceName;
    std::optional<QString> recordingOrientation;
    std::optional<QStringList> supportedRecordingOrientations;
    std::optional<qint32> previewWidth;
    std::optional<qint32> previewHeight;
    std::optional<QString> previewDetail;
    std::optional<bool> previewFullHD;
    std::optional<QString> previewCodec;
    std::optional<bool> previewKeyframeRequested;
    std::optional<bool> supportsTakeReview;
    std::optional<bool> captureFinalized;
    std::optional<bool> captureRetired;
    std::optional<QString> originalObjectID;
    std::optional<KavroWatchCommand> watchCommand;
    std::optional<KavroWatchContext> watchContext;

    static constexpr qsizetype maximumDetailBytes = 500;

    // A new message with a fresh random `id` and every optional field absent.
    static VrelV2PeerMessage make(const QUuid& projectID, const QString& controllerID, Kind kind);

    // A `response` to this request: new `id`, the request's `projectID`,
    // `controllerID` and `captureID`, and `replyTo` set to the request's `id`.
    VrelV2PeerMessage makeReply() const;

    // The longest run of whole characters from the start of `sentence` that
    // fits the 500 UTF-8 bytes a reply's `detail` may take.
    static QString replyDetail(const QString& sentence);

    // The reply to `cameraStop` or `cameraFinalize` that confirms the take
    // is finalized: an "ok" response naming a request, for this capture,
    // project and controller, finalized and no longer recording.
    bool confirmsFinalizedCapture(const QUuid& captureID, const QUuid& projectID, const QString& controllerID) const;
    // The same for the reply to `cameraRetake`, with the take retired.
    bool confirmsRetiredCapture(const QUuid& captureID, const QUuid& projectID, const QString& controllerID) const;
    // The reply to `cameraStart` that proves the recording never began. The
    // proof retires a take, so it must name one: the request's `captureID`
    // is required and the reply's must equal it.
    bool provesCaptureNeverStarted(const VrelV2PeerMessage& request) const;

    // The structural check applied before sending and after receiving.
    bool isValid() const;

    static VrelV2PeerMessage fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    // The compact wire form. Throws EncodingError for a non-finite number.
    QByteArray encode(const JsonFormat& format = {}) const;
    // Nothing for a text that is no decodable message (the receiver drops it).
    static std::optional<VrelV2PeerMessage> decode(QByteArrayView json);

    // All 59 fields; numbers compare numerically (NaN unequal, -0 equal to 0)
    // and an absent field equals only an absent one.
    bool operator==(const VrelV2PeerMessage&) const = default;
};

constexpr auto rawValueTable(VrelV2PeerMessage::Kind)
{
    return std::to_array<RawValue<VrelV2PeerMessage::Kind>>({
        { VrelV2PeerMessage::Kind::claimCamera, "claimCamera" },
        { VrelV2PeerMessage::Kind::cameraStart, "cameraStart" },
        { VrelV2PeerMessage::Kind::cameraStop, "cameraStop" },
        { VrelV2PeerMessage::Kind::cameraFinalize, "cameraFinalize" },
        { VrelV2PeerMessage::Kind::cameraRetake, "cameraRetake" },
        { VrelV2PeerMessage::Kind::cameraState, "cameraState" },
        { VrelV2PeerMessage::Kind::originalRequest, "originalRequest" },
        { VrelV2PeerMessage::Kind::claimPrompter, "claimPrompter" },
        { VrelV2PeerMessage::Kind::promptChunk, "promptChunk" },
        { VrelV2PeerMessage::Kind::promptState, "promptState" },
        { VrelV2PeerMessage::Kind::promptProgress, "promptProgress" },
        { VrelV2PeerMessage::Kind::takeoverRequest, "takeoverRequest" },
        { VrelV2PeerMessage::Kind::response, "response" },
        { VrelV2PeerMessage::Kind::cameraCapabilities, "cameraCapabilities" },
        { VrelV2PeerMessage::Kind::cameraFormat, "cameraFormat" },
        { VrelV2PeerMessage::Kind::cameraSwitchLens, "cameraSwitchLens" },
        { VrelV2PeerMessage::Kind::cameraPreview, "cameraPreview" },
        { VrelV2PeerMessage::Kind::cameraControl, "cameraControl" },
        { VrelV2PeerMessage::Kind::cameraOrientation, "cameraOrientation" },
        { VrelV2PeerMessage::Kind::watchContextRequest, "watchContextRequest" },
        { VrelV2PeerMessage::Kind::watchAction, "watchAction" },
    });
}

} // namespace kavro
