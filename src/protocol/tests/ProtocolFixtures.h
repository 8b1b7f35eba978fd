/*
 * Shared fixtures for the protocol tests: fixed identifiers and builders that each return a fully
 * populated value of one message type. Tests can then change a single field starting from a
 * known-valid value. All values are fixed literals, so encoded output is the same on every run.
 * The constants depend on `uuid`, which gives a null QUuid for text QUuid cannot parse.
 */
#pragma once

#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

namespace kavro::testing {

inline QUuid uuid(const char* text)
{
    return QUuid::fromString(QLatin1String(text));
}

inline const QUuid kProjectID = uuid("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
inline const QUuid kMessageID = uuid("C0FFEE00-1111-4222-8333-444455556666");
inline const QUuid kCaptureID = uuid("D00DFEED-0000-4000-8000-000000000001");
// The controller ID is held as text, matching the QString field that baseMessage assigns it to.
inline const QString kControllerID = QStringLiteral("5E1A7C3B-9D2E-4F60-A1B2-C3D4E5F60718");

// Text of exactly `bytes` UTF-8 bytes, mostly three-byte characters, so that
// counting characters or UTF-16 units instead of bytes gives another answer.
inline QString utf8Text(qsizetype bytes)
{
    // For example, utf8Text(10) is three U+20AC characters and one 'a': 10 bytes, but only 4
    // characters or UTF-16 units.
    return QString(bytes / 3, QChar(0x20AC)) + QString(bytes % 3, QLatin1Char('a'));
}

inline VrelV2CaptureControls::Device backCamera()
{
    return { QStringLiteral("com.camera.back"), QStringLiteral("Back Camera"), QStringLiteral("back"),
        QStringLiteral("wide") };
}

// Every current value lies inside its range (ISO 100 in 25-3200, duration 1/60 in 0.0001-0.5, bias
// 0 in -8 to 8, zoom 1 in 1-10). Each chosen mode appears in its list, and the device appears in
// availableDevices. Keep this true so tests that start from here begin valid.
inline VrelV2CaptureControls validControls()
{
    VrelV2CaptureControls c;
    c.device = backCamera();
    c.availableDevices = { backCamera(),
        { QStringLiteral("com.camera.front"), QStringLiteral("Front Camera"), QStringLiteral("front"), std::nullopt } };
    c.exposureModes = { "auto", "continuous", "custom", "locked" };
    c.exposureMode = "continuous";
    c.isoRange = VrelV2CaptureControls::Range { 25, 3200 };
    c.iso = 100;
    c.durationRange = VrelV2CaptureControls::Range { 0.0001, 0.5 };
    c.duration = 1.0 / 60;
    c.biasRange = VrelV2CaptureControls::Range { -8, 8 };
    c.bias = 0;
    c.focusModes = { "locked", "continuous" };
    c.focusMode = "continuous";
    c.lensPositionSupported = true;
    c.lensPosition = 0.5;
    c.whiteBalanceModes = { "locked", "auto", "continuous" };
    c.whiteBalanceMode = "auto";
    c.customWhiteBalanceSupported = true;
    c.temperature = 5600;
    c.tint = 0;
    c.zoomRange = VrelV2CaptureControls::Range { 1, 10 };
    c.zoom = 1;
    c.measuredAt = Date::fromTimeIntervalSinceReferenceDate(789'000'000.25);
    return c;
}

inline VrelV2CameraCapabilities validCapabilities()
{
    return { { { 1920, 1080, 30 }, { 3840, 2160, 60 } }, QStringLiteral("1920x1080-30"), QStringLiteral("back"), true,
        true };
}

inline KavroWatchCommand validWatchCommand(KavroWatchAction action = KavroWatchAction::pause)
{
    KavroWatchCommand command;
    command.id = uuid("11111111-1111-4111-8111-111111111111");
    command.sessionID = uuid("22222222-2222-4222-8222-222222222222");
    command.projectID = kProjectID;
    command.generation = uuid("33333333-3333-4333-8333-333333333333");
    command.action = action;
    // Only a seek command carries seekProgress; other actions leave it unset.
    if (action == KavroWatchAction::seek)
        command.seekProgress = 0.25;
    command.issuedAt = Date::fromTimeIntervalSinceReferenceDate(789'000'123.5);
    return command;
}

inline KavroWatchContext validWatchContext()
{
    KavroWatchContext context;
    context.sessionID = uuid("22222222-2222-4222-8222-222222222222");
    context.projectID = kProjectID;
    context.generation = uuid("33333333-3333-4333-8333-333333333333");
    context.isPlaying = true;
    context.progress = 0.5;
    context.canSeek = true;
    context.expiresAt = Date::fromTimeIntervalSinceReferenceDate(789'000'200);
    context.deviceLabel = QStringLiteral("Studio iPad");
    context.scriptTitle = QStringLiteral("Launch video");
    return context;
}

inline VrelV2OriginalReceipt validReceipt()
{
    VrelV2OriginalReceipt receipt;
    receipt.captureID = kCaptureID;
    receipt.sourceDeviceID = QStringLiteral("camera-device-7");
    receipt.sourceObjectID = QStringLiteral("object/42");
    receipt.bytes = 123'456'789;
    // 64 hex characters, the length of a SHA-256 digest written in hex.
    receipt.sha256 = QString(64, QLatin1Char('a'));
    receipt.evidence = VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt;
    return receipt;
}

inline VrelV2PeerMessage baseMessage(VrelV2PeerMessage::Kind kind = VrelV2PeerMessage::Kind::response)
{
    VrelV2PeerMessage message;
    message.id = kMessageID;
    message.projectID = kProjectID;
    message.controllerID = kControllerID;
    message.kind = kind;
    return message;
}

} // namespace kavro::testing
