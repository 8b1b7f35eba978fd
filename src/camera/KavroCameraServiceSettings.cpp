// The setting changes outside a take: one control of the local camera, one
// Sony property, the local camera's recording quality and the account's
// recording orientation. Each refuses in the wrong state with its fixed
// sentence, holds its busy flag to its end, and after every wait requires
// that the same account and device are still signed in.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceFlag.h"

#include "account/VrelV2Account.h"
#include "model/KavroCameraError.h"
#include "platform/SettingsStore.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

using camera_detail::BusyFlag;

namespace {

// The Sony properties that leave the camera's mode alone and so may change
// while it records: white balance, aperture, focus mode, metering, exposure
// compensation, colour temperature, ISO.
constexpr std::array<quint16, 7> kSonyCodesWhileRecording{0x5005, 0x5007, 0x500A, 0x500B, 0x5010, 0xD20F, 0xD21E};

// The session identity taken before the first await; requireSession compares it afterwards, so a
// sign-out or a switch to another account or device during a wait ends the operation with an
// identity failure.
struct Context {
    QString accountID;
    QString deviceID;
};

std::optional<Context> contextOf(const VrelV2Account& account)
{
    if (const auto& session = account.session())
        return Context{session->accountID, session->deviceID};
    return std::nullopt;
}

// The service still exists and the same session is signed in.
void requireSession(const QPointer<KavroCameraService>& self, const VrelV2Account& account, const Context& context)
{
    // A null self means the service is gone: the account is then not read at all and the check
    // fails.
    const std::optional<Context> now = self ? contextOf(account) : std::nullopt;
    if (!now || now->accountID != context.accountID || now->deviceID != context.deviceID)
        throw VrelV2PeerFailure::identity();
}

// For a select-device command the camera must afterwards report the newly chosen device; for any
// other command it must still report the command's own device.
QString expectedDevice(const VrelV2CaptureControlCommand& command)
{
    if (const auto* select = std::get_if<VrelV2CaptureControlCommand::Setting::SelectDevice>(&command.setting.value))
        return select->id;
    return command.deviceID;
}

} // namespace

std::optional<VrelV2CaptureControls> KavroCameraService::captureControls() const
{
    // The Sony camera has no such controls, so applyControl refuses for it through the empty
    // result.
    if (m_source == Source::sony)
        return std::nullopt;
    return m_local->controls();
}

QCoro::Task<VrelV2CaptureControls> KavroCameraService::applyControl(VrelV2CaptureControlCommand command)
{
    const bool selectsDevice = command.setting.kind() == VrelV2CaptureControlCommand::Setting::Case::selectDevice;
    const std::optional<VrelV2CaptureControls> controls = captureControls();
    if (m_account.isDeletingAccount() || m_orientationChanging || m_controlsApplying || m_preferencesRestoring
        || m_source == Source::sony || (m_phase != Phase::ready && m_phase != Phase::recording) || !controls
        || (m_phase == Phase::recording && selectsDevice) || !controls->accepts(command) || !m_account.session())
        throw KavroCameraError::message(controlUnavailableSentence());

    // Cannot be empty here: the guard above refused when there was no session.
    const Context context = *contextOf(m_account);
    // self reveals destruction of the service across each await; the account reference is kept so
    // requireSession can be handed it after each wait.
    const QPointer<KavroCameraService> self(this);
    VrelV2Account& account = m_account;
    // Raising m_controlsApplying makes applyControl and applySonySetting refuse other changes
    // until this one ends.
    BusyFlag applying(this, &KavroCameraService::m_controlsApplying);
    applying.set(true);

    QCoro::Task<VrelV2CaptureControls> applyingCommand = m_local->applyControl(command);
    const VrelV2CaptureControls applied = co_await applyingCommand;
    requireSession(self, account, context);
    if (applied.device.id != expectedDevice(command))
        throw VrelV2PeerFailure::identity();

    if (!selectsDevice) {
        self->rememberControls(applied);
        co_return applied;
    }

    // The restore of the new device's saved settings runs under its own
    // flag, which the busy test would refuse while this one is set.
    applying.set(false);
    QCoro::Task<void> restoring = restoreSavedSettings(applied.device.id);
    co_await restoring;
    if (!self)
        throw VrelV2PeerFailure::identity();
    applying.set(true);
    requireSession(self, account, context);
    self->requireLocalCameraContext(context.accountID, context.deviceID);
    // The controls are read again rather than taken from the select's answer, so what is
    // remembered and returned reflects the device after its saved settings were restored.
    QCoro::Task<VrelV2CaptureControls> reading = self->m_local->readControls();
    const VrelV2CaptureControls read = co_await reading;
    requireSession(self, account, context);
    self->rememberControls(read);
    co_return read;
}

QCoro::Task<void> KavroCameraService::applySonySetting(quint16 code, QByteArray value)
{
    // One sentence for every refusal here, except a mode change while recording, which has its
    // own.
    const auto refuse = [] { throw KavroCameraError::message(sonySettingUnavailableSentence()); };
    if (m_source != Source::sony || m_controlsApplying || m_preferencesRestoring || m_orientationChanging
        || (m_phase != Phase::ready && m_phase != Phase::recording) || m_account.isDeletingAccount()
        || !m_account.session())
        refuse();
    const Context context = *contextOf(m_account);
    const QList<SonyCameraSetting>& settings = m_sony->cameraSettings();
    const auto entry = std::find_if(settings.cbegin(), settings.cend(),
                                    [code](const SonyCameraSetting& setting) { return setting.code == code; });
    // The property must be one the camera last listed and settable, and the value one of its
    // offered choices; byte-for-byte equality of the QByteArray decides.
    if (entry == settings.cend() || !entry->canSet || !entry->choices.contains(value))
        refuse();
    if (m_phase == Phase::recording
        && std::find(kSonyCodesWhileRecording.cbegin(), kSonyCodesWhileRecording.cend(), code)
            == kSonyCodesWhileRecording.cend())
        throw KavroCameraError::message(sonyModeWhileRecordingSentence());

    const QPointer<KavroCameraService> self(this);
    VrelV2Account& account = m_account;
    BusyFlag applying(this, &KavroCameraService::m_controlsApplying);
    applying.set(true);

    QCoro::Task<void> writing = m_sony->applySetting(code, value);
    co_await writing;
    if (!self)
        throw VrelV2PeerFailure::identity();
    // A write the Sony session reports as failed surfaces its own message rather than an identity
    // failure.
    if (const std::optional<QString>& failure = self->m_sony->lastError())
        throw KavroCameraError::message(*failure);
    requireSession(self, account, context);
    if (self->m_source != Source::sony)
        throw VrelV2PeerFailure::identity();
    const QList<SonyCameraSetting>& after = self->m_sony->cameraSettings();
    // The camera must now report exactly the requested value; a write that raised no error but
    // left another value still fails.
    const bool took = std::any_of(after.cbegin(), after.cend(), [&](const SonyCameraSetting& setting) {
        return setting.code == code && setting.currentValue == value;
    });
    if (!took)
        throw VrelV2PeerFailure::identity();
}

QCoro::Task<void> KavroCameraService::selectFormat(QString formatID)
{
    // Only the local camera has selectable formats.
    if (isBusy() || m_source != Source::local || m_account.isDeletingAccount() || !m_account.session())
        throw KavroCameraError::message(qualityWhileBusySentence());
    const Context context = *contextOf(m_account);
    const QPointer<KavroCameraService> self(this);
    BusyFlag changing(this, &KavroCameraService::m_formatChanging);
    changing.set(true);

    QCoro::Task<void> selecting = m_local->selectFormat(formatID);
    co_await selecting;
    if (!self)
        throw VrelV2PeerFailure::identity();
    // Checked both before and after reading, since the read is another wait during which the
    // context may change.
    self->requireLocalCameraContext(context.accountID, context.deviceID);
    QCoro::Task<VrelV2CaptureControls> reading = self->m_local->readControls();
    const VrelV2CaptureControls read = co_await reading;
    if (!self)
        throw VrelV2PeerFailure::identity();
    self->requireLocalCameraContext(context.accountID, context.deviceID);
    self->rememberControls(read);
}

QCoro::Task<void> KavroCameraService::selectOrientation(KavroRecordingOrientation orientation)
{
    if (m_account.isDeletingAccount() || isBusy() || !m_account.session())
        throw KavroCameraError::message(orientationRefusedSentence());
    const Context context = *contextOf(m_account);
    // Kept so a switch of camera during the wait refuses the change.
    const Source source = m_source;
    const QPointer<KavroCameraService> self(this);
    VrelV2Account& account = m_account;
    BusyFlag changing(this, &KavroCameraService::m_orientationChanging);
    changing.set(true);

    // Only the local camera is turned; for the Sony camera the orientation is just checked, stored
    // and published.
    if (source == Source::local) {
        QCoro::Task<void> turning = m_local->selectOrientation(orientation);
        co_await turning;
    }
    requireSession(self, account, context);
    // The phase must still be ready after the wait, so a take started meanwhile refuses the
    // change.
    if (account.isDeletingAccount() || self->m_source != source || self->m_phase != Phase::ready)
        throw VrelV2PeerFailure::identity();
    self->m_orientation = orientation;
    // Stored under the account's own key, which storedOrientation reads back for that account.
    self->m_settings.setString(orientationKey(context.accountID), kavro::rawValue(orientation));
    self->publish();
}

} // namespace kavro
