// The saved camera settings of the signed-in account: remembering the local
// camera's controls and format after a change, and bringing the camera back
// to them whenever it is idle.

#include "camera/KavroCameraService.h"
#include "camera/KavroCameraServiceFlag.h"

#include "account/VrelV2Account.h"
#include "base/Error.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QPointer>

namespace kavro {

using camera_detail::BusyFlag;

// Throws an identity failure unless the service is ready with no pending take, uses the local
// source, has a session for exactly this account and device, and no account deletion has begun;
// the restore below calls it after every await so that any such change aborts the restore.
void KavroCameraService::requireLocalCameraContext(const QString& accountID, const QString& deviceID) const
{
    const auto& session = m_account.session();
    if (m_phase != Phase::ready || m_pending || m_source != Source::local || !session
        || session->accountID != accountID || session->deviceID != deviceID || m_account.isDeletingAccount())
        throw VrelV2PeerFailure::identity();
}

void KavroCameraService::rememberControls(const VrelV2CaptureControls& controls)
{
    const auto& session = m_account.session();
    // While a restore runs, m_preferencesRestoring is set, so controls changed during it are not
    // remembered as the user's choice.
    if (!session || !controls.isValid() || m_preferencesRestoring)
        return;
    KavroCameraPreferences record = m_preferences.value_or(KavroCameraPreferences::fresh(session->accountID));
    record.remember(controls, m_local->selectedFormatID());
    // The in-memory copy is replaced only after save returns, so a throwing save leaves
    // m_preferences as it was.
    record.save(session->accountID, m_settings);
    m_preferences = std::move(record);
}

QCoro::Task<void> KavroCameraService::restoreSavedSettings(std::optional<QString> preferredDeviceID)
{
    // A restore that cannot start returns quietly; failures once it has started are never thrown
    // but reported through m_error.
    if (isBusy() || m_pending || m_source != Source::local || m_account.isDeletingAccount() || !m_account.session())
        co_return;
    std::optional<VrelV2CaptureControls> current = captureControls();
    if (!current)
        co_return;
    // Account and device are taken before any await, so check() compares later state against the
    // session the restore began with.
    const QString accountID = m_account.session()->accountID;
    const QString deviceID = m_account.session()->deviceID;
    const QPointer<KavroCameraService> self(this);
    MacCaptureController* local = m_local.get();
    // The flag is cleared on every way out, including a thrown failure, unless the service is
    // gone.
    BusyFlag restoring(this, &KavroCameraService::m_preferencesRestoring);
    restoring.set(true);

    const auto check = [&] {
        if (!self)
            throw VrelV2PeerFailure::identity();
        self->requireLocalCameraContext(accountID, deviceID);
    };

    try {
        const KavroCameraPreferences loaded = KavroCameraPreferences::load(accountID, m_settings);
        m_preferences = loaded;
        publish();
        check();

        // An explicit preferredDeviceID wins over the saved selection; the device is switched only
        // when the target differs from the current one and is among the available devices,
        // otherwise the current device stays.
        const std::optional<QString> target = preferredDeviceID ? preferredDeviceID : loaded.selectedDeviceID;
        if (target && *target != current->device.id
            && std::any_of(current->availableDevices.cbegin(), current->availableDevices.cend(),
                           [&](const VrelV2CaptureControls::Device& device) { return device.id == *target; })) {
            QCoro::Task<VrelV2CaptureControls> switching = local->applyControl(
                VrelV2CaptureControlCommand{current->device.id, VrelV2CaptureControlCommand::Setting::selectDevice(*target)});
            current = co_await switching;
            check();
        }

        // Saved formats are keyed by device id, so the lookup uses the device reached after any
        // switch; controls are then read again so later commands are computed from the camera as
        // it now is.
        if (const auto lens = loaded.lenses.constFind(current->device.id); lens != loaded.lenses.cend()) {
            check();
            const QList<VrelV2CameraCapabilities::Format>& formats = local->formats();
            const auto format = std::find_if(formats.cbegin(), formats.cend(),
                                             [&](const auto& offered) { return offered.id() == lens->formatID; });
            if (format != formats.cend() && format->id() != local->selectedFormatID()) {
                QCoro::Task<void> selecting = local->selectFormat(format->id());
                co_await selecting;
            }
            check();
            QCoro::Task<VrelV2CaptureControls> reading = local->readControls();
            current = co_await reading;
            check();
        }

        // Each restore command is applied in turn, and current is replaced by what the camera
        // reports after each one.
        for (const VrelV2CaptureControlCommand& command : loaded.restoreCommands(*current)) {
            check();
            QCoro::Task<VrelV2CaptureControls> applying = local->applyControl(command);
            current = co_await applying;
            check();
        }

        const auto& session = self->m_account.session();
        if (!session || session->accountID != accountID)
            throw VrelV2PeerFailure::identity();
        if (!loaded.selectedDeviceID) {
            // First use: what the camera is set to now becomes the selection.
            KavroCameraPreferences first = loaded;
            first.remember(*current, local->selectedFormatID());
            first.save(accountID, self->m_settings);
            self->m_preferences = std::move(first);
            self->publish();
        }
    } catch (const Error& failure) {
        if (self) {
            self->m_error = restoreFailurePrefix() + failure.message();
            self->publish();
        }
    } catch (const std::exception& failure) {
        if (self) {
            self->m_error = restoreFailurePrefix() + QString::fromUtf8(failure.what());
            self->publish();
        }
    }
}

} // namespace kavro
