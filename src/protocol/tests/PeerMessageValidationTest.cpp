/*
 * Checks VrelV2PeerMessage::isValid against a table of boundary cases, each made of a rule number,
 * a label, a mutation and the expected verdict. Every case starts from a fresh baseMessage() and
 * applies one mutation, so no case sees another's changes. Rule 0 holds the unmodified base, and a
 * second test requires each of rules 1 to 39 to have at least one passing and one failing row. A
 * third test sets fields that no row touches to extreme values and expects the message to stay
 * valid, so isValid must ignore those fields.
 */
#include "ProtocolFixtures.h"

#include "protocol/VrelV2PeerMessage.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

#include <functional>
#include <limits>

using namespace kavro;
using namespace kavro::testing;

namespace {

using Kind = VrelV2PeerMessage::Kind;
using Message = VrelV2PeerMessage;

// One boundary case: rule groups rows for the coverage test, name labels failures, change mutates
// a base message in place, and valid is what isValid is expected to return afterwards.
struct Row {
    int rule;
    const char* name;
    std::function<void(Message&)> change;
    bool valid;
};

// Non-finite inputs. Every row that uses them expects isValid to fail, whether the field is a
// plain double or a Date built from an interval.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Builds count copies of one snapshot with fixed code and labels, each carrying choices whose
// values are valueBytes bytes of 0x01. For example, snapshots(2, 1, 1024) gives two snapshots with
// one 1,024-byte choice each, and snapshots(1, 1, 0) gives one snapshot whose single choice has an
// empty value. Rule 16 rows use it to probe the 256-snapshot, 512-choice and 1,024-byte value
// limits.
QList<KavroSonySettingSnapshot> snapshots(qsizetype count, qsizetype choices = 1, qsizetype valueBytes = 2)
{
    KavroSonySettingSnapshot snapshot { 0xD20D, QStringLiteral("ISO"), QStringLiteral("AUTO"), {} };
    for (qsizetype i = 0; i < choices; ++i)
        snapshot.choices.append({ QStringLiteral("choice"), QByteArray(valueBytes, '\x01') });
    return QList<KavroSonySettingSnapshot>(count, snapshot);
}

// Builds the table once, on first call, as a function-local static, and hands both table tests the
// same list. Rows only read the table; each lambda mutates only the Message it is given. The chunk
// rules fit together: indexes 0 to 53 and counts 1 to 54 pass, and 54 chunks of at most 3,000
// bytes hold 162,000 bytes, which covers the 160,000-byte scriptBytes ceiling.
const QList<Row>& rows()
{
    // The rows expect text limits to count UTF-8 bytes. 1,500 copies of U+20AC encode to 4,500
    // bytes and pass, while 1,501 copies (4,503 bytes) fail. 21 copies of U+1F3AC are only 42
    // UTF-16 units but 84 bytes, over the 60-byte formatID limit. 500 copies of U+00E9 take 1,000
    // bytes, over the 500-byte limit for detail. The full-width digit U+FF10 is rejected in
    // controllerID, so its hex check accepts ASCII digits only. lineSpacing -0.0 passes because
    // negative zero compares equal to zero.
    static const QList<Row> table {
        { 0, "required fields only", [](Message&) {}, true },

        { 1, "controllerID lower case", [](Message& m) { m.controllerID = m.controllerID.toLower(); }, true },
        { 1, "controllerID empty", [](Message& m) { m.controllerID.clear(); }, false },
        { 1, "controllerID with braces", [](Message& m) { m.controllerID = "{" + m.controllerID + "}"; }, false },
        { 1, "controllerID missing a hyphen", [](Message& m) { m.controllerID.remove(8, 1); }, false },
        { 1, "controllerID with a non-hex digit", [](Message& m) { m.controllerID[0] = QLatin1Char('G'); }, false },
        { 1, "controllerID with a full-width digit", [](Message& m) { m.controllerID[0] = QChar(0xFF10); }, false },

        { 2, "valid controls", [](Message& m) { m.controls = validControls(); }, true },
        { 2, "controls with empty device list",
            [](Message& m) {
                // Starting from valid controls isolates one defect: an empty availableDevices list
                // alone must make the message invalid.
                m.controls = validControls();
                m.controls->availableDevices.clear();
            },
            false },

        { 3, "valid command",
            [](Message& m) {
                // Setting kind to cameraControl is part of the passing case. Zoom 1 is the lowest
                // value accepted, since 0.99 fails in the next row.
                m.kind = Kind::cameraControl;
                m.controlCommand = { "com.camera.back", VrelV2CaptureControlCommand::Setting::zoom(1) };
            },
            true },
        { 3, "command zoom below 1",
            [](Message& m) { m.controlCommand = { "com.camera.back", VrelV2CaptureControlCommand::Setting::zoom(0.99) }; },
            false },
        { 3, "command with empty device id",
            [](Message& m) { m.controlCommand = { "", VrelV2CaptureControlCommand::Setting::zoom(2) }; }, false },

        { 4, "formatID of 60 bytes", [](Message& m) { m.formatID = utf8Text(60); }, true },
        { 4, "formatID of 61 bytes", [](Message& m) { m.formatID = utf8Text(61); }, false },
        { 4, "formatID of 21 four-byte characters (84 bytes, 42 units)",
            [](Message& m) { m.formatID = QString::fromUtf8("\U0001F3AC").repeated(21); }, false },

        { 5, "valid capabilities", [](Message& m) { m.camera = validCapabilities(); }, true },
        { 5, "capabilities without formats",
            [](Message& m) {
                // Capabilities must list at least one format. Clearing formats on otherwise valid
                // capabilities is expected to fail.
                m.camera = validCapabilities();
                m.camera->formats.clear();
            },
            false },

        { 6, "script of 4,500 bytes (1,500 three-byte characters)",
            [](Message& m) { m.script = QString(1500, QChar(0x20AC)); }, true },
        { 6, "script of 1,501 three-byte characters", [](Message& m) { m.script = QString(1501, QChar(0x20AC)); },
            false },
        { 6, "script of 4,501 ASCII bytes", [](Message& m) { m.script = QString(4501, QLatin1Char('a')); }, false },

        { 7, "promptAcknowledgement false in promptState",
            [](Message& m) {
                // Outside promptState, promptAcknowledgement fails whether it is true or false.
                // The rule therefore checks whether the field is present for the kind, not what
                // value it holds.
                m.kind = Kind::promptState;
                m.promptAcknowledgement = false;
            },
            true },
        { 7, "promptAcknowledgement false in response", [](Message& m) { m.promptAcknowledgement = false; }, false },
        { 7, "promptAcknowledgement true in response", [](Message& m) { m.promptAcknowledgement = true; }, false },

        { 8, "watchAction with a pause command",
            [](Message& m) {
                // A watchAction must carry a watchCommand, while a message of the base kind that
                // carries one fails.
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand();
            },
            true },
        { 8, "watchAction with a seek command at 1",
            [](Message& m) {
                // Only a seek command may carry seekProgress, and the range is closed at 1: 1.0
                // passes, 1.0000001 fails, and a pause command holding 0.5 fails.
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand(KavroWatchAction::seek);
                m.watchCommand->seekProgress = 1.0;
            },
            true },
        { 8, "watchAction without command", [](Message& m) { m.kind = Kind::watchAction; }, false },
        { 8, "response carrying a command", [](Message& m) { m.watchCommand = validWatchCommand(); }, false },
        { 8, "command for another project",
            [](Message& m) {
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand();
                // The row label calls kCaptureID another project. A command whose projectID is
                // replaced this way is expected to fail.
                m.watchCommand->projectID = kCaptureID;
            },
            false },
        { 8, "seek command without seekProgress",
            [](Message& m) {
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand(KavroWatchAction::seek);
                // reset() empties the optional, so this seek command has no progress at all and
                // must be rejected.
                m.watchCommand->seekProgress.reset();
            },
            false },
        { 8, "pause command with seekProgress",
            [](Message& m) {
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand();
                m.watchCommand->seekProgress = 0.5;
            },
            false },
        { 8, "seek command beyond 1",
            [](Message& m) {
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand(KavroWatchAction::seek);
                m.watchCommand->seekProgress = 1.0000001;
            },
            false },
        { 8, "command issued at an infinite time",
            [](Message& m) {
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand();
                // An issuedAt built from an infinite interval must be rejected, so command dates
                // have to be finite.
                m.watchCommand->issuedAt = Date::fromTimeIntervalSinceReferenceDate(kInfinity);
            },
            false },

        { 9, "context in a response", [](Message& m) { m.watchContext = validWatchContext(); }, true },
        { 9, "context in a watchAction",
            [](Message& m) {
                // A watchContext passes in the base message but fails next to a watchCommand in a
                // watchAction.
                m.kind = Kind::watchAction;
                m.watchCommand = validWatchCommand();
                m.watchContext = validWatchContext();
            },
            false },
        { 9, "context for another project",
            [](Message& m) {
                m.watchContext = validWatchContext();
                // As with commands, a context whose projectID is replaced by kCaptureID is
                // expected to fail.
                m.watchContext->projectID = kCaptureID;
            },
            false },
        { 9, "context device label of 120 bytes",
            [](Message& m) {
                // The device label limit is 120 bytes and the script title limit is 240 bytes.
                // Each is probed at the limit and one byte past it.
                m.watchContext = validWatchContext();
                m.watchContext->deviceLabel = utf8Text(120);
            },
            true },
        { 9, "context device label of 121 bytes",
            [](Message& m) {
                m.watchContext = validWatchContext();
                m.watchContext->deviceLabel = utf8Text(121);
            },
            false },
        { 9, "context script title of 240 bytes",
            [](Message& m) {
                m.watchContext = validWatchContext();
                m.watchContext->scriptTitle = utf8Text(240);
            },
            true },
        { 9, "context script title of 241 bytes",
            [](Message& m) {
                m.watchContext = validWatchContext();
                m.watchContext->scriptTitle = utf8Text(241);
            },
            false },
        { 9, "context progress NaN",
            [](Message& m) {
                m.watchContext = validWatchContext();
                m.watchContext->progress = kNaN;
            },
            false },
        { 9, "context expiring at NaN",
            [](Message& m) {
                m.watchContext = validWatchContext();
                // An expiresAt built from NaN fails just as NaN progress does, so both the numbers
                // and the dates in a context must be finite.
                m.watchContext->expiresAt = Date::fromTimeIntervalSinceReferenceDate(kNaN);
            },
            false },

        { 10, "scriptChunk of 3,000 bytes", [](Message& m) { m.scriptChunk = QByteArray(3000, 'x'); }, true },
        { 10, "scriptChunk of 3,001 bytes", [](Message& m) { m.scriptChunk = QByteArray(3001, 'x'); }, false },
        { 10, "empty scriptChunk", [](Message& m) { m.scriptChunk = QByteArray(); }, false },

        { 11, "scriptChunkIndex 53", [](Message& m) { m.scriptChunkIndex = 53; }, true },
        { 11, "scriptChunkIndex 54", [](Message& m) { m.scriptChunkIndex = 54; }, false },
        { 11, "scriptChunkIndex -1", [](Message& m) { m.scriptChunkIndex = -1; }, false },

        { 12, "scriptChunkCount 54", [](Message& m) { m.scriptChunkCount = 54; }, true },
        { 12, "scriptChunkCount 55", [](Message& m) { m.scriptChunkCount = 55; }, false },
        { 12, "scriptChunkCount 0", [](Message& m) { m.scriptChunkCount = 0; }, false },

        { 13, "scriptBytes 160,000", [](Message& m) { m.scriptBytes = 160'000; }, true },
        { 13, "scriptBytes 160,001", [](Message& m) { m.scriptBytes = 160'001; }, false },
        { 13, "scriptBytes 0", [](Message& m) { m.scriptBytes = 0; }, false },

        { 14, "scriptDigest of 64 lower-case digits",
            [](Message& m) { m.scriptDigest = QStringLiteral("0123456789abcdef").repeated(4); }, true },
        { 14, "scriptDigest with an upper-case letter",
            [](Message& m) { m.scriptDigest = QStringLiteral("0123456789abcdeF").repeated(4); }, false },
        { 14, "scriptDigest of 63 digits", [](Message& m) { m.scriptDigest = QString(63, QLatin1Char('a')); }, false },
        { 14, "scriptDigest of 65 digits", [](Message& m) { m.scriptDigest = QString(65, QLatin1Char('a')); }, false },

        { 15, "sonyValue of 1,024 bytes", [](Message& m) { m.sonyValue = QByteArray(1024, '\0'); }, true },
        { 15, "empty sonyValue", [](Message& m) { m.sonyValue = QByteArray(); }, true },
        { 15, "sonyValue of 1,025 bytes", [](Message& m) { m.sonyValue = QByteArray(1025, '\0'); }, false },

        { 16, "256 snapshots", [](Message& m) { m.sonySettings = snapshots(256); }, true },
        { 16, "257 snapshots", [](Message& m) { m.sonySettings = snapshots(257); }, false },
        { 16, "512 choices", [](Message& m) { m.sonySettings = snapshots(1, 512); }, true },
        { 16, "513 choices", [](Message& m) { m.sonySettings = snapshots(1, 513); }, false },
        { 16, "choice value of 1,024 bytes", [](Message& m) { m.sonySettings = snapshots(2, 1, 1024); }, true },
        { 16, "choice value of 1,025 bytes", [](Message& m) { m.sonySettings = snapshots(2, 1, 1025); }, false },
        { 16, "empty choice value", [](Message& m) { m.sonySettings = snapshots(1, 1, 0); }, true },

        { 17, "cameraSource local", [](Message& m) { m.cameraSource = QStringLiteral("local"); }, true },
        { 17, "cameraSource sony", [](Message& m) { m.cameraSource = QStringLiteral("sony"); }, true },
        { 17, "cameraSource Sony", [](Message& m) { m.cameraSource = QStringLiteral("Sony"); }, false },

        { 18, "cameraSourceName of 512 bytes", [](Message& m) { m.cameraSourceName = utf8Text(512); }, true },
        { 18, "cameraSourceName of 513 bytes", [](Message& m) { m.cameraSourceName = utf8Text(513); }, false },

        { 19, "seekToken -1 with progress",
            [](Message& m) {
                // seekToken must not be negative: -1 fails even with a valid progress of 0. Token
                // 0 with progress 1 passes in the base message.
                m.seekToken = -1;
                m.seekProgress = 0;
            },
            false },
        { 19, "seekToken and seekProgress 1 in a response",
            [](Message& m) {
                m.seekToken = 0;
                m.seekProgress = 1;
            },
            true },
        { 19, "seekProgress above 1",
            [](Message& m) {
                // With a token present, seekProgress must be a number no greater than 1: both
                // 1.0000001 and NaN fail.
                m.seekToken = 3;
                m.seekProgress = 1.0000001;
            },
            false },
        { 19, "seekProgress NaN",
            [](Message& m) {
                m.seekToken = 3;
                m.seekProgress = kNaN;
            },
            false },
        { 19, "seekProgress without seekToken in promptState",
            [](Message& m) {
                // Whether seekProgress may appear alone depends on kind. It fails in promptState
                // and passes in promptProgress, where a lone seekToken also passes.
                m.kind = Kind::promptState;
                m.seekProgress = 0.5;
            },
            false },
        { 19, "seekProgress without seekToken in promptProgress",
            [](Message& m) {
                m.kind = Kind::promptProgress;
                m.seekProgress = 0.5;
            },
            true },
        { 19, "seekToken without seekProgress in promptProgress",
            [](Message& m) {
                m.kind = Kind::promptProgress;
                m.seekToken = 4;
            },
            true },

        { 20, "preview 8,192 x 1",
            [](Message& m) {
                // Preview sizes run from 1 to 8,192 per side and must come as a pair. 8,192 x 1
                // passes, a width of 8,193 or 0 fails, and a width with no height fails.
                m.previewWidth = 8192;
                m.previewHeight = 1;
            },
            true },
        { 20, "preview width 8,193",
            [](Message& m) {
                m.previewWidth = 8193;
                m.previewHeight = 1;
            },
            false },
        { 20, "preview width 0",
            [](Message& m) {
                m.previewWidth = 0;
                m.previewHeight = 1;
            },
            false },
        { 20, "preview width without height", [](Message& m) { m.previewWidth = 640; }, false },

        { 21, "previewDetail of 512 bytes", [](Message& m) { m.previewDetail = utf8Text(512); }, true },
        { 21, "previewDetail of 513 bytes", [](Message& m) { m.previewDetail = utf8Text(513); }, false },

        { 22, "previewCodec h264", [](Message& m) { m.previewCodec = QStringLiteral("h264"); }, true },
        { 22, "previewCodec jpeg", [](Message& m) { m.previewCodec = QStringLiteral("jpeg"); }, true },
        { 22, "previewCodec H264", [](Message& m) { m.previewCodec = QStringLiteral("H264"); }, false },

        { 23, "keyframe request in cameraPreview",
            [](Message& m) {
                // A keyframe request set to true passes only in cameraPreview. False passes in the
                // base message, so only true is restricted.
                m.kind = Kind::cameraPreview;
                m.previewKeyframeRequested = true;
            },
            true },
        { 23, "keyframe request in a response", [](Message& m) { m.previewKeyframeRequested = true; }, false },
        { 23, "keyframe request false in a response", [](Message& m) { m.previewKeyframeRequested = false; }, true },

        { 24, "originalObjectID of 2,048 bytes", [](Message& m) { m.originalObjectID = utf8Text(2048); }, true },
        { 24, "originalObjectID of 2,049 bytes", [](Message& m) { m.originalObjectID = utf8Text(2049); }, false },
        { 24, "empty originalObjectID", [](Message& m) { m.originalObjectID = QString(); }, false },

        { 25, "Full HD 1,080 x 1,920",
            [](Message& m) {
                // Full HD needs both sizes, set to 1,920 and 1,080 in either order. 1,080 x 1,920
                // and 1,920 x 1,080 pass, 1,919 x 1,080 fails, and the flag with no sizes fails.
                // False with no sizes passes.
                m.previewWidth = 1080;
                m.previewHeight = 1920;
                m.previewFullHD = true;
            },
            true },
        { 25, "Full HD 1,920 x 1,080",
            [](Message& m) {
                m.previewWidth = 1920;
                m.previewHeight = 1080;
                m.previewFullHD = true;
            },
            true },
        { 25, "Full HD 1,919 x 1,080",
            [](Message& m) {
                m.previewWidth = 1919;
                m.previewHeight = 1080;
                m.previewFullHD = true;
            },
            false },
        { 25, "Full HD without sizes", [](Message& m) { m.previewFullHD = true; }, false },
        { 25, "not Full HD without sizes", [](Message& m) { m.previewFullHD = false; }, true },

        { 26, "cameraOrientation without orientation", [](Message& m) { m.kind = Kind::cameraOrientation; }, false },
        { 26, "cameraOrientation landscape",
            [](Message& m) {
                // cameraOrientation must carry a recordingOrientation, but cameraStart need not,
                // and values are case-sensitive: landscape passes, Portrait fails. The
                // supportedRecordingOrientations rows that follow accept an empty list or
                // landscape and portrait once each; a repeated or unknown name fails.
                m.kind = Kind::cameraOrientation;
                m.recordingOrientation = QStringLiteral("landscape");
            },
            true },
        { 26, "cameraStart without orientation", [](Message& m) { m.kind = Kind::cameraStart; }, true },
        { 26, "orientation Portrait", [](Message& m) { m.recordingOrientation = QStringLiteral("Portrait"); }, false },

        { 27, "orientations empty", [](Message& m) { m.supportedRecordingOrientations = QStringList(); }, true },
        { 27, "orientations both",
            [](Message& m) { m.supportedRecordingOrientations = QStringList { "landscape", "portrait" }; }, true },
        { 27, "orientations repeated",
            [](Message& m) { m.supportedRecordingOrientations = QStringList { "portrait", "portrait" }; }, false },
        { 27, "three orientations",
            [](Message& m) { m.supportedRecordingOrientations = QStringList { "portrait", "landscape", "portrait" }; },
            false },
        { 27, "unknown orientation", [](Message& m) { m.supportedRecordingOrientations = QStringList { "square" }; },
            false },

        { 28, "detail of 500 bytes", [](Message& m) { m.detail = utf8Text(500); }, true },
        { 28, "detail of 501 bytes", [](Message& m) { m.detail = utf8Text(501); }, false },
        { 28, "detail of 500 ASCII characters", [](Message& m) { m.detail = QString(500, QLatin1Char('e')); }, true },
        { 28, "detail of 500 two-byte characters", [](Message& m) { m.detail = QString(500, QChar(0xE9)); }, false },

        { 29, "outcome of 32 bytes", [](Message& m) { m.outcome = utf8Text(32); }, true },
        { 29, "outcome of 33 bytes", [](Message& m) { m.outcome = utf8Text(33); }, false },
        { 29, "outcome of any value", [](Message& m) { m.outcome = QStringLiteral("maybe"); }, true },

        { 30, "speed 1", [](Message& m) { m.speed = 1; }, true },
        { 30, "speed 2,000", [](Message& m) { m.speed = 2000; }, true },
        { 30, "speed 0.5", [](Message& m) { m.speed = 0.5; }, false },
        { 30, "speed 2,000.001", [](Message& m) { m.speed = 2000.001; }, false },
        { 30, "speed infinity", [](Message& m) { m.speed = kInfinity; }, false },

        { 31, "focusStart 100,000", [](Message& m) { m.focusStart = 100'000; }, true },
        { 31, "focusStart 100,001", [](Message& m) { m.focusStart = 100'001; }, false },
        { 31, "focusStart -1", [](Message& m) { m.focusStart = -1; }, false },

        { 32, "focusEnd 0", [](Message& m) { m.focusEnd = 0; }, true },
        { 32, "focusEnd 100,001", [](Message& m) { m.focusEnd = 100'001; }, false },

        { 33, "fontSize 10", [](Message& m) { m.fontSize = 10; }, true },
        { 33, "fontSize 400", [](Message& m) { m.fontSize = 400; }, true },
        { 33, "fontSize 9.99", [](Message& m) { m.fontSize = 9.99; }, false },
        { 33, "fontSize 400.01", [](Message& m) { m.fontSize = 400.01; }, false },

        { 34, "lineSpacing 1.5", [](Message& m) { m.lineSpacing = 1.5; }, true },
        { 34, "lineSpacing 1.51", [](Message& m) { m.lineSpacing = 1.51; }, false },
        { 34, "lineSpacing -0", [](Message& m) { m.lineSpacing = -0.0; }, true },

        { 35, "sideMargin 240", [](Message& m) { m.sideMargin = 240; }, true },
        { 35, "sideMargin 240.5", [](Message& m) { m.sideMargin = 240.5; }, false },

        { 36, "readingLine 1", [](Message& m) { m.readingLine = 1; }, true },
        { 36, "readingLine 1.01", [](Message& m) { m.readingLine = 1.01; }, false },
        { 36, "readingLine -0.01", [](Message& m) { m.readingLine = -0.01; }, false },

        { 37, "progress 1", [](Message& m) { m.progress = 1; }, true },
        { 37, "progress NaN", [](Message& m) { m.progress = kNaN; }, false },

        { 38, "height 1,000,000", [](Message& m) { m.height = 1'000'000; }, true },
        { 38, "height 1,000,000.5", [](Message& m) { m.height = 1'000'000.5; }, false },

        { 39, "receipt", [](Message& m) { m.receipt = validReceipt(); }, true },
        { 39, "receipt of 0 bytes",
            [](Message& m) {
                // A receipt with a byte count of 0 fails, as does one with any localURL. Its
                // identity strings may be empty but are capped at 2,048 bytes for sourceObjectID
                // and 200 bytes for sourceDeviceID.
                m.receipt = validReceipt();
                m.receipt->bytes = 0;
            },
            false },
        { 39, "receipt with localURL",
            [](Message& m) {
                m.receipt = validReceipt();
                m.receipt->localURL = QStringLiteral("/tmp/original.mov");
            },
            false },
        { 39, "receipt with empty identities",
            [](Message& m) {
                m.receipt = validReceipt();
                m.receipt->sourceObjectID.clear();
                m.receipt->sourceDeviceID.clear();
            },
            true },
        { 39, "receipt sourceObjectID of 2,048 bytes",
            [](Message& m) {
                m.receipt = validReceipt();
                m.receipt->sourceObjectID = utf8Text(2048);
            },
            true },
        { 39, "receipt sourceObjectID of 2,049 bytes",
            [](Message& m) {
                m.receipt = validReceipt();
                m.receipt->sourceObjectID = utf8Text(2049);
            },
            false },
        { 39, "receipt sourceDeviceID of 200 bytes",
            [](Message& m) {
                m.receipt = validReceipt();
                m.receipt->sourceDeviceID = utf8Text(200);
            },
            true },
        { 39, "receipt sourceDeviceID of 201 bytes",
            [](Message& m) {
                m.receipt = validReceipt();
                m.receipt->sourceDeviceID = utf8Text(201);
            },
            false },
    };
    return table;
}

} // namespace

// Runs every row, rule 0 included, against its own baseMessage() so that no mutation carries into
// the next row. EXPECT_EQ keeps going after a mismatch, so a single run reports every failing row.
TEST(PeerMessageValidation, BoundaryTable)
{
    for (const Row& row : rows()) {
        // The trace attaches the rule number and label to any failure in this iteration; without
        // it, the loop gives no way to tell rows apart.
        SCOPED_TRACE(::testing::Message() << "rule " << row.rule << ": " << row.name);
        Message message = baseMessage();
        row.change(message);
        EXPECT_EQ(message.isValid(), row.valid);
    }
}

// Turns table coverage into a test: each rule from 1 to 39 needs at least one passing and one
// failing row, so each limit is probed from both sides. Rule 0 lies outside the loop. A new rule
// numbered above 39 needs the bound raised, or it goes unchecked.
TEST(PeerMessageValidation, EveryRuleHasRows)
{
    QSet<int> passing;
    QSet<int> failing;
    for (const Row& row : rows())
        (row.valid ? passing : failing).insert(row.rule);
    for (int rule = 1; rule <= 39; ++rule) {
        SCOPED_TRACE(rule);
        EXPECT_TRUE(passing.contains(rule));
        EXPECT_TRUE(failing.contains(rule));
    }
}

// Starts from a claimCamera base and pushes fields that no row covers to extremes: the largest
// quint64 sequence, a negative promptToken, a 10,000-character targetRole and sonyCode 0xFFFF.
// isValid must still pass, so adding a rule for any of these fields means changing this test and
// adding rows to the table.
TEST(PeerMessageValidation, UnusedFieldsCarryNoRule)
{
    Message message = baseMessage(Kind::claimCamera);
    message.replyTo = kMessageID;
    message.captureID = kCaptureID;
    message.transferID = kCaptureID;
    message.sequence = std::numeric_limits<quint64>::max();
    message.promptToken = -5;
    message.scriptTransferID = kCaptureID;
    message.mirror = true;
    message.playing = false;
    message.recording = true;
    message.targetRole = QString(10'000, QLatin1Char('r'));
    message.previewEnabled = true;
    message.sonyCode = 0xFFFF;
    message.supportsTakeReview = true;
    message.captureFinalized = false;
    message.captureRetired = true;
    EXPECT_TRUE(message.isValid());
}
