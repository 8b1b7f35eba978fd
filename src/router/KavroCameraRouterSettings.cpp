// Changes of the selected remote camera's settings: capture controls, Sony
// properties, the capture format and the recording orientation. Each is one
// request; a reply is mirrored only when it confirms exactly the change
// asked for. `controlsApplying` (controls) and `busy` (format, orientation)
// keep a second change of the same sort from leaving while one waits, and
// are cleared on every way out.

#include "router/KavroCameraRouter.h"

#include "camera/KavroCameraServiceSentences.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

namespace {

// The capture device a confirmed command leaves in use.
QString expectedDevice(const VrelV2CaptureControlCommand& command)
{
    using Setting = VrelV2CaptureControlCommand::Setting;
    // A SelectDevice command moves the controls to the device it names, so the reply must report
    // that id. Every other setting keeps the command's own deviceID. For example, SelectDevice "b"
    // sent while on "a" expects "b", and exposure sent on "a" expects "a".
    if (const auto* select = std::get_if<Setting::SelectDevice>(&command.setting.value))
        return select->id;
    return command.deviceID;
}

// Any orientation other than landscape becomes "portrait". The same text is written into the
// request and later compared with the reply's recordingOrientation.
QString orientationText(KavroRecordingOrientation orientation)
{
    return orientation == KavroRecordingOrientation::landscape ? QStringLiteral("landscape")
                                                               : QStringLiteral("portrait");
}

} // namespace

// Refuses before sending when an account is being deleted, the router is busy, another control
// change is waiting, no remote controls are known, a device switch is asked for during a capture,
// or the current controls do not accept the command. Because this is a coroutine, the refusal
// reaches the caller at its co_await. The result is the confirmed controls from the reply.
QCoro::Task<VrelV2CaptureControls> KavroCameraRouterController::applyRemoteSetting(VrelV2CaptureControlCommand command)
{
    // A guarded pointer to the router object lets each step after a suspension tell whether the
    // router still exists before it touches members.
    const QPointer<QObject> self(routerObject());
    const bool selectsDevice = command.setting.kind() == VrelV2CaptureControlCommand::Setting::Case::selectDevice;
    if (m_account.isDeletingAccount() || busy() || m_controlsApplying || !m_remoteControls
        || (m_remoteCaptureID && selectsDevice) || !m_remoteControls->accepts(command))
        throw KavroCameraError::message(KavroCameraServiceSentences::controlUnavailableSentence());

    // Set before the first publish, so observers already see the change as pending. endApplying
    // clears it on the refusal-free exits: a send failure, an unconfirmed reply, or success.
    m_controlsApplying = true;
    m_error.reset();
    publish();
    // The lambda does nothing if the router is gone, so a late reply never writes into a destroyed
    // object.
    const auto endApplying = [self, this] {
        if (!self)
            return;
        m_controlsApplying = false;
        publish();
    };
    VrelV2PeerMessage reply;
    try {
        const auto fill = [command](VrelV2PeerMessage& message) { message.controlCommand = command; };
        QCoro::Task<VrelV2PeerMessage> applying =
            sendCameraRequest(VrelV2PeerMessage::Kind::cameraControl, std::nullopt, fill, kCameraControlTimeout);
        reply = co_await applying;
    } catch (...) {
        endApplying();
        throw;
    }
    // The reply confirms only if it carries controls, their device is the one expectedDevice
    // derives, and the controls are valid. Otherwise nothing is mirrored and an identity failure
    // is thrown.
    if (!reply.controls || reply.controls->device.id != expectedDevice(command) || !reply.controls->isValid()) {
        endApplying();
        throw VrelV2PeerFailure::identity();
    }
    // The state is mirrored only after confirmation. The error is cleared again, so a confirmed
    // change leaves no message showing.
    applyRemoteState(reply);
    m_error.reset();
    endApplying();
    co_return *reply.controls;
}

// Wraps applyRemoteSetting for callers that do not await a result. A std::exception, including the
// up-front refusal, becomes m_error text and is published instead of propagating.
QCoro::Task<void> KavroCameraRouterController::applyRemoteControls(VrelV2CaptureControlCommand command)
{
    const QPointer<QObject> self(routerObject());
    try {
        QCoro::Task<VrelV2CaptureControls> applying = applyRemoteSetting(std::move(command));
        co_await applying;
    } catch (const std::exception& failure) {
        // If the router was destroyed while waiting, the failure is dropped without touching
        // members.
        if (!self)
            co_return;
        m_error = failureText(failure);
        publish();
    }
}

// The returned configurer owns the code and a moved-in copy of the value. It copies both into each
// message it fills.
KavroCameraRouterController::RequestConfiguration KavroCameraRouterController::fillSonyControl(quint16 code, QByteArray value)
{
    return [code, value = std::move(value)](VrelV2PeerMessage& message) {
        message.sonyCode = code;
        message.sonyValue = value;
    };
}

// Sends a Sony property change with no confirmation test and no applying flag: any reply that
// arrives is mirrored, and nothing here stops a second call from overlapping.
QCoro::Task<void> KavroCameraRouterController::sendRemoteControl(quint16 code, QByteArray value)
{
    const QPointer<QObject> self(routerObject());
    m_error.reset();
    publish();
    try {
        QCoro::Task<VrelV2PeerMessage> sending = sendCameraRequest(
            VrelV2PeerMessage::Kind::cameraControl, std::nullopt, fillSonyControl(code, std::move(value)),
            kCameraControlTimeout);
        const VrelV2PeerMessage reply = co_await sending;
        // Checked after the await, because the router may have been destroyed while the request
        // was open.
        if (!self)
            co_return;
        m_error.reset();
        // The error is cleared before mirroring, so a stale failure from an earlier call does not
        // outlive this reply.
        applyRemoteState(reply);
    } catch (const std::exception& failure) {
        if (!self)
            co_return;
        m_error = failureText(failure);
        publish();
    }
}

QCoro::Task<void> KavroCameraRouterController::setRemoteFormat(QString formatID)
{
    // A format change waits for any running change, control change or capture to finish.
    if (busy() || m_controlsApplying || m_remoteCaptureID)
        throw KavroCameraError::message(QString::fromUtf8(kStopBeforeFormatText));
    const auto fill = [formatID](VrelV2PeerMessage& message) { message.formatID = formatID; };
    QCoro::Task<void> changing = sendConfirmedChange(
        VrelV2PeerMessage::Kind::cameraFormat, fill, kCameraFormatTimeout, [formatID](const VrelV2PeerMessage& reply) {
            // Confirmed only when the reply describes a camera whose selected format is the one
            // asked for. For example, asking for "f2" and getting back a camera still on "f1"
            // throws an identity failure and mirrors nothing.
            return reply.camera && reply.camera->selectedFormatID == formatID;
        });
    co_await changing;
}

QCoro::Task<void> KavroCameraRouterController::setRemoteOrientation(KavroRecordingOrientation orientation)
{
    // Whether a capture-control change waits does not matter here.
    if (m_remoteCaptureID || busy())
        throw KavroCameraError::message(QString::fromUtf8(kStopBeforeOrientationText));
    // An orientation the camera has not listed as supported is refused before anything is sent.
    if (!m_supportedRemoteOrientations.contains(orientation))
        throw KavroCameraError::message(QString::fromUtf8(kOrientationNotAcknowledgedText));
    const QString text = orientationText(orientation);
    const auto fill = [text](VrelV2PeerMessage& message) { message.recordingOrientation = text; };
    QCoro::Task<void> changing =
        sendConfirmedChange(VrelV2PeerMessage::Kind::cameraOrientation, fill, kCameraOrientationTimeout,
                            [text](const VrelV2PeerMessage& reply) { return reply.recordingOrientation == text; });
    co_await changing;
}

// Shared path for the format and orientation changes: it takes the busy hold, clears the error,
// sends, checks that the router survived, tests the reply with the caller's predicate, and only
// then mirrors it.
QCoro::Task<void> KavroCameraRouterController::sendConfirmedChange(VrelV2PeerMessage::Kind kind, RequestConfiguration configure,
                                                         double timeoutSeconds,
                                                         std::function<bool(const VrelV2PeerMessage&)> confirms)
{
    const QPointer<QObject> self(routerObject());
    // Released on every way out, and only this change's hold: a selection
    // claiming meanwhile keeps the router busy.
    BusyHold hold(*this);
    m_error.reset();
    publish();
    // No capture id is passed, and the caller's configurer fills the message.
    QCoro::Task<VrelV2PeerMessage> sending = sendCameraRequest(kind, std::nullopt, std::move(configure), timeoutSeconds);
    const VrelV2PeerMessage reply = co_await sending;
    // A destroyed router is reported as an identity failure, before any member is used.
    if (!self)
        throw VrelV2PeerFailure::identity();
    // An unconfirmed reply is never mirrored, so the shown state stays at what was last confirmed.
    if (!confirms(reply))
        throw VrelV2PeerFailure::identity();
    applyRemoteState(reply);
    m_error.reset();
    // Released only after the reply is mirrored, so busy() stays true until the new state is in
    // place.
    hold.release();
}

} // namespace kavro
