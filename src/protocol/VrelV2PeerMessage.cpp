/*
 * Builds, checks, encodes and decodes the JSON messages exchanged between linked devices. make
 * gives each message a fresh id, and makeReply ties a response to its request through replyTo and
 * carries the capture over. The confirmation checks accept a reply only when it matches the
 * caller's project, controller and capture, and it must report that recording has stopped.
 * fromJson and toJson map every field under its own key, and decode turns any decoding error into
 * an empty result.
 */
#include "protocol/VrelV2PeerMessage.h"

#include "base/Text.h"

namespace kavro {

VrelV2PeerMessage VrelV2PeerMessage::make(const QUuid& projectID, const QString& controllerID, Kind kind)
{
    VrelV2PeerMessage message;
    // A new random id per message is what a reply's replyTo points back to.
    message.id = QUuid::createUuid();
    message.projectID = projectID;
    message.controllerID = controllerID;
    message.kind = kind;
    return message;
}

VrelV2PeerMessage VrelV2PeerMessage::makeReply() const
{
    // The reply takes over project and controller, so the checks below match it against the same
    // values as the request.
    VrelV2PeerMessage reply = make(projectID, controllerID, Kind::response);
    reply.replyTo = id;
    reply.captureID = captureID;
    return reply;
}

QString VrelV2PeerMessage::replyDetail(const QString& sentence)
{
    // Caps the sentence by its UTF-8 byte count rather than by characters, using
    // maximumDetailBytes.
    return truncatedToUtf8Bytes(sentence, maximumDetailBytes);
}

namespace {

// Shared by the finalized and retired checks, which differ only in the flag they pass. Comparing
// the std::optional flag to true fails when it is absent, and `recording == false` fails when
// recording is absent, so both must be present with those values.
bool confirmsCapture(const VrelV2PeerMessage& reply, const QUuid& captureID, const QUuid& projectID,
    const QString& controllerID, const std::optional<bool>& flag)
{
    // replyTo need only be present here. The reply is matched by capture, project and controller
    // instead of by request id.
    return reply.kind == VrelV2PeerMessage::Kind::response && reply.outcome == QStringLiteral("ok")
        && reply.replyTo.has_value() && reply.captureID == captureID && reply.projectID == projectID
        && reply.controllerID == controllerID && flag == true && reply.recording == false;
}

} // namespace

bool VrelV2PeerMessage::confirmsFinalizedCapture(const QUuid& capture, const QUuid& project, const QString& controller) const
{
    return confirmsCapture(*this, capture, project, controller, captureFinalized);
}

bool VrelV2PeerMessage::confirmsRetiredCapture(const QUuid& capture, const QUuid& project, const QString& controller) const
{
    return confirmsCapture(*this, capture, project, controller, captureRetired);
}

// Holds only for an ok response to a cameraStart request that named a capture. The reply must echo
// that request's id, project, controller and capture, and it must report recording as false.
// Unlike the confirmations, `!= true` lets captureFinalized and captureRetired be absent or false.
// Example: a reply with captureFinalized true proves nothing.
bool VrelV2PeerMessage::provesCaptureNeverStarted(const VrelV2PeerMessage& request) const
{
    return request.kind == Kind::cameraStart && kind == Kind::response && outcome == QStringLiteral("ok")
        && replyTo == request.id && projectID == request.projectID && controllerID == request.controllerID
        && request.captureID.has_value() && captureID == request.captureID && recording == false && captureFinalized != true
        && captureRetired != true;
}

} // namespace kavro

namespace kavro {

// id, projectID, controllerID and kind are read as required. Every other field is read as
// optional, so a message naming only those four decodes with everything else empty.
VrelV2PeerMessage VrelV2PeerMessage::fromJson(const JsonReader& r)
{
    VrelV2PeerMessage m;
    m.id = r.read<QUuid>("id");
    m.projectID = r.read<QUuid>("projectID");
    m.controllerID = r.read<QString>("controllerID");
    // kind is read through the reader's enum handling for Kind.
    m.kind = r.read<Kind>("kind");
    m.replyTo = r.readOptional<QUuid>("replyTo");
    m.captureID = r.readOptional<QUuid>("captureID");
    m.transferID = r.readOptional<QUuid>("transferID");
    m.outcome = r.readOptional<QString>("outcome");
    m.detail = r.readOptional<QString>("detail");
    m.receipt = r.readOptional<VrelV2OriginalReceipt>("receipt");
    m.sequence = r.readOptional<quint64>("sequence");
    m.promptAcknowledgement = r.readOptional<bool>("promptAcknowledgement");
    m.promptToken = r.readOptional<qint64>("promptToken");
    m.seekToken = r.readOptional<qint64>("seekToken");
    m.seekProgress = r.readOptional<double>("seekProgress");
    m.script = r.readOptional<QString>("script");
    m.scriptTransferID = r.readOptional<QUuid>("scriptTransferID");
    m.scriptChunkIndex = r.readOptional<qint64>("scriptChunkIndex");
    m.scriptChunkCount = r.readOptional<qint64>("scriptChunkCount");
    m.scriptChunk = r.readOptional<QByteArray>("scriptChunk");
    m.scriptBytes = r.readOptional<qint64>("scriptBytes");
    m.scriptDigest = r.readOptional<QString>("scriptDigest");
    m.speed = r.readOptional<double>("speed");
    m.fontSize = r.readOptional<double>("fontSize");
    m.lineSpacing = r.readOptional<double>("lineSpacing");
    m.sideMargin = r.readOptional<double>("sideMargin");
    m.readingLine = r.readOptional<double>("readingLine");
    m.focusStart = r.readOptional<qint64>("focusStart");
    m.focusEnd = r.readOptional<qint64>("focusEnd");
    m.mirror = r.readOptional<bool>("mirror");
    m.playing = r.readOptional<bool>("playing");
    m.recording = r.readOptional<bool>("recording");
    m.progress = r.readOptional<double>("progress");
    m.height = r.readOptional<double>("height");
    m.targetRole = r.readOptional<QString>("targetRole");
    // Nested types are read by the reader's handling for each type.
    m.camera = r.readOptional<VrelV2CameraCapabilities>("camera");
    m.formatID = r.readOptional<QString>("formatID");
    m.previewEnabled = r.readOptional<bool>("previewEnabled");
    m.controls = r.readOptional<VrelV2CaptureControls>("controls");
    m.controlCommand = r.readOptional<VrelV2CaptureControlCommand>("controlCommand");
    m.sonySettings = r.readOptional<QList<KavroSonySettingSnapshot>>("sonySettings");
    m.sonyCode = r.readOptional<quint16>("sonyCode");
    m.sonyValue = r.readOptional<QByteArray>("sonyValue");
    m.cameraSource = r.readOptional<QString>("cameraSource");
    m.cameraSourceName = r.readOptional<QString>("cameraSourceName");
    m.recordingOrientation = r.readOptional<QString>("recordingOrientation");
    m.supportedRecordingOrientations = r.readOptional<QStringList>("supportedRecordingOrientations");
    m.previewWidth = r.readOptional<qint32>("previewWidth");
    m.previewHeight = r.readOptional<qint32>("previewHeight");
    m.previewDetail = r.readOptional<QString>("previewDetail");
    m.previewFullHD = r.readOptional<bool>("previewFullHD");
    m.previewCodec = r.readOptional<QString>("previewCodec");
    m.previewKeyframeRequested = r.readOptional<bool>("previewKeyframeRequested");
    m.supportsTakeReview = r.readOptional<bool>("supportsTakeReview");
    m.captureFinalized = r.readOptional<bool>("captureFinalized");
    m.captureRetired = r.readOptional<bool>("captureRetired");
    m.originalObjectID = r.readOptional<QString>("originalObjectID");
    m.watchCommand = r.readOptional<KavroWatchCommand>("watchCommand");
    m.watchContext = r.readOptional<KavroWatchContext>("watchContext");
    return m;
}

// Writes the same keys in the same order as fromJson reads them, so a message written here decodes
// to an equal message.
void VrelV2PeerMessage::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("projectID", projectID);
    w.write("controllerID", controllerID);
    // kind is written through the writer's enum handling for Kind.
    w.write("kind", kind);
    w.write("replyTo", replyTo);
    w.write("captureID", captureID);
    w.write("transferID", transferID);
    w.write("outcome", outcome);
    w.write("detail", detail);
    // Optional fields are handed to the writer as they are; whether an absent one shows up in the
    // output is up to the writer.
    w.write("receipt", receipt);
    w.write("sequence", sequence);
    w.write("promptAcknowledgement", promptAcknowledgement);
    w.write("promptToken", promptToken);
    w.write("seekToken", seekToken);
    w.write("seekProgress", seekProgress);
    w.write("script", script);
    w.write("scriptTransferID", scriptTransferID);
    w.write("scriptChunkIndex", scriptChunkIndex);
    w.write("scriptChunkCount", scriptChunkCount);
    w.write("scriptChunk", scriptChunk);
    w.write("scriptBytes", scriptBytes);
    w.write("scriptDigest", scriptDigest);
    w.write("speed", speed);
    w.write("fontSize", fontSize);
    w.write("lineSpacing", lineSpacing);
    w.write("sideMargin", sideMargin);
    w.write("readingLine", readingLine);
    w.write("focusStart", focusStart);
    w.write("focusEnd", focusEnd);
    w.write("mirror", mirror);
    w.write("playing", playing);
    w.write("recording", recording);
    w.write("progress", progress);
    w.write("height", height);
    w.write("targetRole", targetRole);
    w.write("camera", camera);
    w.write("formatID", formatID);
    w.write("previewEnabled", previewEnabled);
    w.write("controls", controls);
    w.write("controlCommand", controlCommand);
    w.write("sonySettings", sonySettings);
    w.write("sonyCode", sonyCode);
    w.write("sonyValue", sonyValue);
    w.write("cameraSource", cameraSource);
    w.write("cameraSourceName", cameraSourceName);
    w.write("recordingOrientation", recordingOrientation);
    w.write("supportedRecordingOrientations", supportedRecordingOrientations);
    w.write("previewWidth", previewWidth);
    w.write("previewHeight", previewHeight);
    w.write("previewDetail", previewDetail);
    w.write("previewFullHD", previewFullHD);
    w.write("previewCodec", previewCodec);
    w.write("previewKeyframeRequested", previewKeyframeRequested);
    w.write("supportsTakeReview", supportsTakeReview);
    w.write("captureFinalized", captureFinalized);
    w.write("captureRetired", captureRetired);
    w.write("originalObjectID", originalObjectID);
    w.write("watchCommand", watchCommand);
    w.write("watchContext", watchContext);
}

QByteArray VrelV2PeerMessage::encode(const JsonFormat& format) const
{
    // format is passed straight to JsonWriter, which decides the layout of the output.
    return JsonWriter::encode(*this, format);
}

std::optional<VrelV2PeerMessage> VrelV2PeerMessage::decode(QByteArrayView json)
{
    // Only DecodingError is turned into an empty result. Any other exception from
    // JsonReader::decode propagates to the caller.
    try {
        return JsonReader::decode<VrelV2PeerMessage>(json);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

} // namespace kavro
