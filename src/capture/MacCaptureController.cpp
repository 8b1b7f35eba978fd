/*
 * Drives one camera through MacCaptureDriver on the Qt thread: it lists cameras, asks for camera
 * and microphone access, configures a preview, changes orientation, format and controls, and
 * relays the driver's start, finish and refusal events and the preview tap's output. Callbacks
 * from other threads reach the controller only through hop, which posts to the event loop via a
 * shared Anchor that the destructor clears under its mutex. Flags for a held capture, recording,
 * transition, busy controls and preview preparation decide which coroutines may run, and most
 * state changes emit changed(). Preview preparations carry the pause count from when they were
 * asked for, and a later pause cancels them.
 */
#include "capture/MacCaptureController.h"

#include "capture/MacCaptureDriver.h"

#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include <QtCore/QMap>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <tuple>

namespace kavro {

using Format = VrelV2CameraCapabilities::Format;

// Apart from the text, the kind is what tells these errors apart.
MacCaptureController::CaptureError::CaptureError(Kind kind, QString text)
    : Error(std::move(text), QStringLiteral("VrelV2.MacCapture"))
    , m_kind(kind)
{
}

QString MacCaptureController::CaptureError::inputSentence()
{
    // Also published directly as the failure text when preparation meets an exception that is not
    // an Error.
    return QStringLiteral("Choose an authorized available camera.");
}

QString MacCaptureController::CaptureError::transitionSentence()
{
    // The text of transition(), which most guards here throw when the state forbids a change or
    // the controller disappears during an await.
    return QStringLiteral("Camera has not confirmed a stopped, finalized state.");
}

MacCaptureController::CaptureError MacCaptureController::CaptureError::input()
{
    return CaptureError(Kind::input, inputSentence());
}

MacCaptureController::CaptureError MacCaptureController::CaptureError::transition()
{
    return CaptureError(Kind::transition, transitionSentence());
}

MacCaptureController::CaptureError MacCaptureController::CaptureError::message(QString text)
{
    return CaptureError(Kind::message, std::move(text));
}

QString MacCaptureController::CaptureError::noMovieSentence()
{
    return QStringLiteral("This take recorded no movie. Choose Start Over to record again.");
}

MacCaptureController::CaptureError MacCaptureController::CaptureError::noMovie()
{
    return CaptureError(Kind::noMovie, noMovieSentence());
}

// --- The controller ---------------------------------------------------------

QString MacCaptureController::initialStatus()
{
    return QStringLiteral("Choose a built-in or external webcam.");
}

QString MacCaptureController::readyStatus()
{
    return QStringLiteral("Camera preview ready.");
}

QString MacCaptureController::retainedStatus()
{
    return QStringLiteral("Previous account capture remains retained; stop and finalize it before recording again.");
}

QString MacCaptureController::permissionSentence()
{
    return QStringLiteral("Allow camera and microphone access to preview and record.");
}

// What the driver's and the tap's threads hold of the controller: the
// controller clears it under the lock when it goes, so an event that arrives
// later finds nothing to post to.
struct MacCaptureController::Anchor {
    std::mutex mutex;
    // Null once the destructor has started; hop reads it under the mutex, so it never posts to an
    // object being destroyed.
    MacCaptureController* controller = nullptr;
};

template <typename F>
void MacCaptureController::hop(const std::weak_ptr<Anchor>& weak, F handler)
{
    // Fails once every strong owner, including the controller's m_anchor, has released the Anchor.
    const std::shared_ptr<Anchor> anchor = weak.lock();
    if (!anchor)
        return;
    // The lock is held through the post, so the destructor cannot clear the pointer between the
    // check and invokeMethod.
    std::lock_guard lock(anchor->mutex);
    if (!anchor->controller)
        return;
    // Covers a controller deleted after the post but before the queued call runs; the handler is
    // then dropped.
    QPointer<MacCaptureController> controller(anchor->controller);
    QMetaObject::invokeMethod(
        anchor->controller,
        [controller, handler = std::move(handler)]() {
            if (controller)
                handler(*controller);
        },
        Qt::QueuedConnection);
}

MacCaptureController::MacCaptureController(std::shared_ptr<CameraBackend> backend,
                                           std::shared_ptr<CapturePermissions> permissions, VrelV2Account& account,
                                           const MacCaptureDriverOptions& driverOptions, Timeouts timeouts,
                                           QObject* parent)
    : QObject(parent)
    , m_status(initialStatus())
    , m_driver(std::make_unique<MacCaptureDriver>(std::move(backend), driverOptions))
    , m_permissions(std::move(permissions))
    , m_account(account)
    , m_timeouts(timeouts)
    , m_anchor(std::make_shared<Anchor>())
{
    // Set before the callbacks are installed, so an event that arrives right after installation
    // can already be posted.
    m_anchor->controller = this;
    installCallbacks();
}

MacCaptureController::MacCaptureController(std::shared_ptr<CameraBackend> backend,
                                           std::shared_ptr<CapturePermissions> permissions, VrelV2Account& account,
                                           QObject* parent)
    : MacCaptureController(std::move(backend), std::move(permissions), account, MacCaptureDriverOptions{}, Timeouts{},
                           parent)
{
}

MacCaptureController::~MacCaptureController()
{
    {
        // Cleared first, so no driver or tap callback posts to this object while it is torn down.
        std::lock_guard lock(m_anchor->mutex);
        m_anchor->controller = nullptr;
    }
    // Whoever still waits hears that nothing is confirmed; the files stay.
    for (std::shared_ptr<Wait>* field : {&m_startWait, &m_stopWait}) {
        // Taken out of the field before resuming, so each wait is resumed once.
        if (const std::shared_ptr<Wait> wait = std::exchange(*field, nullptr))
            wait->resume(std::make_exception_ptr(CaptureError::transition()));
    }
    // Destroyed here, after the anchor is cleared, so any callback the driver fires while it shuts
    // down finds no controller.
    m_driver.reset();
}

void MacCaptureController::installCallbacks()
{
    // Each callback captures only the weak anchor, never this, so it stays harmless after the
    // controller is gone.
    const std::weak_ptr<Anchor> anchor = m_anchor;
    MacLowBandwidthPreview::Callbacks tap;
    tap.onFrame = [anchor](const QByteArray& jpeg) {
        hop(anchor, [jpeg](MacCaptureController& self) {
            if (self.m_onRemotePreview)
                self.m_onRemotePreview(jpeg);
        });
    };
    tap.onInfo = [anchor](const KavroCameraPreviewInfo& info) {
        hop(anchor, [info](MacCaptureController& self) {
            if (self.m_onPreviewInfo)
                self.m_onPreviewInfo(info);
        });
    };
    tap.onH264Frame = [anchor](const VrelV2H264PreviewFrame& frame) {
        hop(anchor, [frame](MacCaptureController& self) {
            if (self.m_onRemoteH264Preview)
                self.m_onRemoteH264Preview(frame);
            else
                self.m_driver->preview().completeTransport(frame.streamID, frame.sequence, false);
        });
    };
    tap.onH264Diagnostics = [anchor](const KavroH264PreviewDiagnostics& diagnostics) {
        hop(anchor, [diagnostics](MacCaptureController& self) {
            if (self.m_onH264Diagnostics)
                self.m_onH264Diagnostics(diagnostics);
        });
    };
    m_driver->preview().setCallbacks(std::move(tap));
    m_driver->setOnStarted([anchor](const QString& path) {
        hop(anchor, [path](MacCaptureController& self) {
            // acknowledgeStart runs before the signal, so movieStarted listeners see the start
            // already handled.
            self.acknowledgeStart(path);
            emit self.movieStarted(path);
        });
    });
    m_driver->setOnFinished([anchor](const QString& path, const std::optional<QString>& error) {
        hop(anchor, [path, error](MacCaptureController& self) {
            // As with the start, finalize runs first and movieFinished follows.
            self.finalize(path, error);
            emit self.movieFinished(path, error);
        });
    });
    m_driver->setOnRefused([anchor](const QString& path, const QString& error) {
        hop(anchor, [path, error](MacCaptureController& self) { self.refuseStart(path, error); });
    });
}

void MacCaptureController::setControlsBusy(bool busy)
{
    m_controlsBusy = busy;
    emit changed();
}

void MacCaptureController::publishError(std::optional<QString> error)
{
    m_error = std::move(error);
    emit changed();
}

bool MacCaptureController::changeBlocked() const
{
    // True while a capture is held or running or any other change is under way; orientation and
    // format changes refuse to start then.
    return m_active.has_value() || m_isRecording || m_isTransitioning || m_controlsBusy || m_previewPreparing;
}

void MacCaptureController::resetForAccount()
{
    // An active capture is kept; only the status tells the user it must be stopped and finalized
    // first.
    m_driver->preview().setEnabled(false, QString::fromLatin1(MacLowBandwidthPreview::kH264Codec));
    if (m_active) {
        m_status = retainedStatus();
        emit changed();
    }
}

QCoro::Task<void> MacCaptureController::refreshDevices()
{
    QPointer<MacCaptureController> self(this);
    // A pause while the cameras are listed keeps the preview paused.
    const quint64 requestedAt = m_previewPauses;
    QList<CameraDevice> listed;
    try {
        auto listing = m_driver->listCameras();
        listed = co_await listing;
    } catch (const std::exception&) {
        // Only a driver that is shutting down fails here: nothing is listed.
    }
    // The controller may be destroyed while the cameras are listed.
    if (!self)
        co_return;
    QList<Device> devices;
    for (const CameraDevice& camera : std::as_const(listed))
        devices.append(Device{camera.id, camera.name});
    m_devices = devices;
    m_devicesListed = true;
    emit changed();

    // A selection missing from the new list, or no selection, moves to the first listed camera, or
    // to none when the list is empty, with the entry stamp.
    const bool stillListed = m_selectedID && std::any_of(m_devices.cbegin(), m_devices.cend(), [this](const Device& device) {
        return device.id == *m_selectedID;
    });
    if (!stillListed)
        assignSelection(m_devices.isEmpty() ? std::nullopt : std::optional<QString>(m_devices.first().id),
                        requestedAt);
    // Runs synchronously until its first await, so a preparation queued by assignSelection finds
    // m_previewPreparing set and returns.
    auto preparation = preparePreviewRequestedAt(requestedAt);
    co_await preparation;
}

void MacCaptureController::setSelectedID(std::optional<QString> id)
{
    assignSelection(std::move(id), m_previewPauses);
}

void MacCaptureController::assignSelection(std::optional<QString> id, quint64 requestedAt)
{
    const std::optional<QString> previous = m_selectedID;
    // An equal choice, including two empty ones, changes nothing and emits nothing.
    if (id == previous)
        return;
    m_selectedID = std::move(id);
    emit changed();
    if (!m_active && !m_isRecording && !m_isTransitioning) {
        // The stamp of the latest accepted choice; preparation reuses it when it finds the
        // selection changed under it.
        m_selectionRequestedAt = requestedAt;
        // A task of its own, started from the event loop: the assignment
        // returns at once, and a preparation already under way (refreshDevices
        // runs one right after assigning) absorbs it. It still counts as
        // requested now, so a pause in between wins over it.
        QMetaObject::invokeMethod(this, [this, requestedAt] { preparePreviewRequestedAt(requestedAt); },
                                  Qt::QueuedConnection);
        return;
    }
    // The camera may not change under a capture: the picker snaps back.
    m_selectedID = previous;
    emit changed();
}

QCoro::Task<void> MacCaptureController::prepare(QString deviceID)
{
    auto configuration = m_driver->configure(std::move(deviceID));
    co_await configuration;
}

QCoro::Task<void> MacCaptureController::preparePreview()
{
    return preparePreviewRequestedAt(m_previewPauses);
}

QCoro::Task<void> MacCaptureController::preparePreviewRequestedAt(quint64 requestedAt)
{
    // Only one preparation runs at a time; a blocked one returns without publishing anything.
    if (m_isRecording || m_isTransitioning || m_previewPreparing || m_controlsBusy || !m_selectedID)
        co_return;
    // A pause since the request cancels it.
    if (m_previewPauses != requestedAt)
        co_return;
    QPointer<MacCaptureController> self(this);
    // Copied so the end can tell whether the selection changed during the awaits.
    const QString remembered = *m_selectedID;
    // Set before the first await, so other preparations and applyControl refuse to run until it is
    // cleared.
    m_previewPreparing = true;

    std::optional<QString> failure;
    try {
        auto cameraAccess = m_permissions->requestAccess(CaptureMedium::camera);
        // The microphone is asked for only after the camera is granted, and refusing either gives
        // the same sentence.
        const bool camera = co_await cameraAccess;
        if (!self)
            co_return;
        if (!camera) {
            failure = permissionSentence();
        } else {
            auto microphoneAccess = m_permissions->requestAccess(CaptureMedium::microphone);
            const bool microphone = co_await microphoneAccess;
            if (!self)
                co_return;
            if (!microphone) {
                failure = permissionSentence();
            } else if (m_previewPauses != requestedAt) {
                // Paused while access was asked: configuring would start the
                // session the pause stopped. Checked right before the
                // driver's queue takes the configuration, so a pause from now
                // on is queued behind it and stops it again.
                m_previewPreparing = false;
                emit changed();
                co_return;
            } else {
                auto configuration = prepare(remembered);
                co_await configuration;
            }
        }
    } catch (const Error& error) {
        // Driver and permission Errors publish their own text; any other exception becomes the
        // input sentence.
        failure = error.message();
    } catch (const std::exception&) {
        failure = CaptureError::inputSentence();
    }
    if (!self)
        co_return;
    if (failure) {
        m_previewPreparing = false;
        publishError(failure);
        co_return;
    }
    if (m_selectedID != remembered) {
        // Another camera (or none) was chosen meanwhile: this one ends
        // without a word. The choice's own preparation found this one under
        // way and ended, so it is asked for once more; it does nothing when
        // something blocks it or a pause came after the choice.
        m_previewPreparing = false;
        emit changed();
        // m_selectionRequestedAt rather than requestedAt: the newer choice's stamp decides whether
        // a pause cancels it.
        auto again = preparePreviewRequestedAt(m_selectionRequestedAt);
        co_await again;
        co_return;
    }
    // refreshControls publishes its own failures instead of throwing, so the ready status below is
    // set either way.
    auto refresh = refreshControls();
    co_await refresh;
    if (!self)
        co_return;
    m_status = readyStatus();
    m_error.reset();
    m_previewPreparing = false;
    emit changed();
}

QCoro::Task<VrelV2CaptureControls> MacCaptureController::readControls()
{
    QPointer<MacCaptureController> self(this);
    auto reading = m_driver->readState();
    MacCaptureDriver::State state = co_await reading;
    // The awaiting caller expects controls it can no longer get, so a vanished controller is a
    // transition error.
    if (!self)
        throw CaptureError::transition();
    m_controls = state.controls;
    m_formats = state.formats;
    m_selectedFormatID = state.selectedFormatID;
    // Besides the controls, the formats, selected format and preview availability are updated from
    // the same driver snapshot.
    m_previewAvailable = state.previewAttached;
    emit changed();
    co_return state.controls;
}

QCoro::Task<void> MacCaptureController::refreshControls()
{
    QPointer<MacCaptureController> self(this);
    std::optional<QString> failure;
    try {
        auto reading = readControls();
        co_await reading;
    } catch (const Error& error) {
        failure = error.message();
    }
    if (self && failure)
        publishError(failure);
}

QCoro::Task<void> MacCaptureController::whileControlsBusy(std::function<QCoro::Task<void>()> change)
{
    QPointer<MacCaptureController> self(this);
    // The flag covers the whole change. It is cleared on success and on failure, where the failure
    // is rethrown, but only while the controller still exists.
    setControlsBusy(true);
    try {
        auto running = change();
        co_await running;
    } catch (...) {
        if (self)
            setControlsBusy(false);
        throw;
    }
    if (self)
        setControlsBusy(false);
}

QCoro::Task<void> MacCaptureController::selectOrientation(KavroRecordingOrientation orientation)
{
    // Checked before busy is set, so a refused change leaves the flags as they were.
    if (changeBlocked())
        throw CaptureError::transition();
    auto change = whileControlsBusy([this, orientation] { return turnTo(orientation); });
    co_await change;
}

QCoro::Task<void> MacCaptureController::turnTo(KavroRecordingOrientation orientation)
{
    QPointer<MacCaptureController> self(this);
    auto change = m_driver->setOrientation(orientation);
    co_await change;
    // Remembered only after the driver accepted it; activateFormat applies it again to a new
    // format.
    if (self)
        m_orientation = orientation;
}

QCoro::Task<void> MacCaptureController::selectFormat(QString formatID)
{
    if (changeBlocked())
        throw CaptureError::transition();
    QPointer<MacCaptureController> self(this);
    auto change = whileControlsBusy([this, formatID] { return activateFormat(formatID); });
    co_await change;
    // The driver may finish yet leave another format selected, as refreshControls read it back;
    // that counts as a failed transition.
    if (self && m_selectedFormatID != formatID)
        throw CaptureError::transition();
}

QCoro::Task<void> MacCaptureController::activateFormat(QString formatID)
{
    QPointer<MacCaptureController> self(this);
    auto activation = m_driver->activateFormat(formatID);
    co_await activation;
    if (!self)
        co_return;
    // The new format's connections take the rotation again.
    auto rotation = m_driver->setOrientation(m_orientation);
    co_await rotation;
    if (!self)
        co_return;
    auto refresh = refreshControls();
    co_await refresh;
}

QCoro::Task<VrelV2CaptureControls> MacCaptureController::applyControl(VrelV2CaptureControlCommand command)
{
    using Setting = VrelV2CaptureControlCommand::Setting;
    const auto* selection = std::get_if<Setting::SelectDevice>(&command.setting.value);
    // Refused while another change runs, while a capture is held but not recording, before
    // controls were read, when a device switch is asked during recording, or when the controls
    // reject the command.
    if (m_isTransitioning || m_controlsBusy || m_previewPreparing)
        throw CaptureError::transition();
    if (!m_isRecording && m_active)
        throw CaptureError::transition();
    if (!m_controls)
        throw CaptureError::transition();
    if (m_isRecording && selection)
        throw CaptureError::transition();
    if (!m_controls->accepts(command))
        throw CaptureError::transition();

    QPointer<MacCaptureController> self(this);
    setControlsBusy(true);
    // A device switch configures the driver first, then adopts the id as the selection and reads
    // the controls back.
    if (selection) {
        const QString deviceID = selection->id;
        try {
            auto configuration = prepare(deviceID);
            co_await configuration;
        } catch (...) {
            if (self)
                setControlsBusy(false);
            throw;
        }
        if (!self)
            throw CaptureError::transition();
        // The preparation this assignment starts finds the controls busy.
        setSelectedID(deviceID);
        auto refresh = refreshControls();
        co_await refresh;
        if (!self)
            throw CaptureError::transition();
        setControlsBusy(false);
        if (m_controls && m_controls->isValid()) {
            // A copy: QCoro moves from an lvalue handed to co_return.
            VrelV2CaptureControls published = *m_controls;
            co_return published;
        }
        // Controls that are missing or invalid after the switch are reported as an input error.
        throw CaptureError::input();
    }

    VrelV2CaptureControls readBack;
    try {
        // Other commands go straight to the driver. Its read-back replaces m_controls even when
        // invalid, before the input error is thrown.
        auto change = m_driver->apply(command);
        readBack = co_await change;
    } catch (...) {
        if (self)
            setControlsBusy(false);
        throw;
    }
    if (!self)
        throw CaptureError::transition();
    m_controls = readBack;
    setControlsBusy(false);
    if (!readBack.isValid())
        throw CaptureError::input();
    co_return readBack;
}

QCoro::Task<void> MacCaptureController::pausePreview()
{
    // A held or running capture keeps its session, so the pause does nothing then.
    if (m_active || m_isRecording || m_isTransitioning)
        co_return;
    // Preparations requested until now must not start the session again.
    ++m_previewPauses;
    auto pause = m_driver->pausePreview();
    co_await pause;
}

} // namespace kavro
