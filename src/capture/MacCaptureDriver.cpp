/*
 * Runs the camera work of a recording camera on the driver's queue, either as awaited tasks (run,
 * whose task ends with the routine's result or exception) or as posted steps that answer only
 * through the started, finished and refused callbacks. A camera counts as configured only while
 * the backend's open camera is the one configureNow built, and every operation that reads or
 * changes the camera checks that first, so configure must succeed before controls, formats, state
 * or REC do anything. The backend pushes pictures and sound through Sink into deliverVideo and
 * deliverAudio, which feed the live movie writer while it is not idle, the low-bandwidth preview,
 * and the attached preview targets. The writer, the callbacks and the targets are each guarded by
 * their own mutex because the writer's events and the deliveries reach them as well as the queue.
 */
#include "capture/MacCaptureDriver.h"

#include "capture/MacCaptureRoutines.h"

#include <QtMultimedia/QVideoFrame>

#include <algorithm>

namespace kavro {

using CaptureError = MacCaptureController::CaptureError;
using Format = VrelV2CameraCapabilities::Format;
using Setting = VrelV2CaptureControlCommand::Setting;

namespace {

// The names of the mode table that this platform's modes stand for. It has
// no one-shot automatic mode, so "auto" never names one.
std::optional<CameraControlMode> modeNamed(const QString& name)
{
    if (name == QLatin1String("locked"))
        return CameraControlMode::locked;
    if (name == QLatin1String("continuous"))
        return CameraControlMode::continuous;
    // Any other name, "auto" among them, gives no mode, which applyNow reports as an input error.
    return std::nullopt;
}

// The names come in the table's fixed order, whatever order the backend lists: supported
// {continuous, locked} gives ["locked", "continuous"], and a mode outside the two is never named.
QStringList modeNames(const QList<CameraControlMode>& supported)
{
    QStringList names;
    if (supported.contains(CameraControlMode::locked))
        names.append(QStringLiteral("locked"));
    if (supported.contains(CameraControlMode::continuous))
        names.append(QStringLiteral("continuous"));
    return names;
}

// A mode outside the table reports the caller's fallback: readControls passes "custom" for
// exposure and "locked" for focus and white balance.
QString currentModeName(CameraControlMode mode, const QString& otherName)
{
    switch (mode) {
    case CameraControlMode::locked:
        return QStringLiteral("locked");
    case CameraControlMode::continuous:
        return QStringLiteral("continuous");
    case CameraControlMode::other:
        break;
    }
    return otherName;
}

// Rounds down to an even side, never below 2: 1921 gives 1920, 1080 stays 1080, and 1 or 0 give 2.
int even(int side)
{
    return std::max(2, side - side % 2);
}

} // namespace

// Hands each picture and sound buffer from the backend to the driver; it holds a reference, so the
// destructor withdraws it from the backend before anything else of the driver goes.
class MacCaptureDriver::Sink final : public CameraFrameSink {
public:
    explicit Sink(MacCaptureDriver& driver)
        : m_driver(driver)
    {
    }
    void videoFrame(const QVideoFrame& frame, qint64 timestampUs) override { m_driver.deliverVideo(frame, timestampUs); }
    void audioSamples(const QByteArray& samples, const CaptureAudioFormat& format, qint64 timestampUs) override
    {
        m_driver.deliverAudio(samples, format, timestampUs);
    }

private:
    MacCaptureDriver& m_driver;
};

QString MacCaptureDriver::noMicrophoneSentence()
{
    return QStringLiteral("Connect or enable a microphone before recording.");
}

QString MacCaptureDriver::microphoneRefusedSentence()
{
    return QStringLiteral("The microphone cannot be added to this camera session.");
}

QString MacCaptureDriver::orientationSentence()
{
    return QStringLiteral("This camera cannot record in the selected orientation.");
}

QString MacCaptureDriver::notExposedSentence()
{
    return QStringLiteral("This setting is not exposed by this computer's camera interface.");
}

MacCaptureDriver::MacCaptureDriver(std::shared_ptr<CameraBackend> backend, Options options)
    : m_backend(std::move(backend))
    , m_options(std::move(options))
    , m_sink(std::make_unique<Sink>(*this))
    , m_preview(std::make_unique<MacLowBandwidthPreview>(m_options.h264))
{
    // readControls stamps measuredAt through this clock without checking it, so a missing one is
    // replaced here.
    if (!m_options.clock)
        m_options.clock = std::make_shared<SystemClock>();
    // Posted rather than called here so that the backend is touched only from the queue, like
    // every other backend call outside the destructor.
    m_queue.post([this]() { m_backend->setFrameSink(m_sink.get()); });
}

MacCaptureDriver::~MacCaptureDriver()
{
    // Cleared first so that no event of the teardown, such as the writer's finished report below,
    // reaches the controller.
    setOnStarted({});
    setOnFinished({});
    setOnRefused({});
    // After shutdown no posted step runs, so the backend calls below cannot overlap one.
    m_queue.shutdown();
    // The queue is idle for good: what follows runs alone.
    try {
        // The sink goes before the writer stops, so no frame is appended to a writer being
        // stopped; backend failures are swallowed so destruction never throws.
        m_backend->setFrameSink(nullptr);
    } catch (...) {
    }
    // Taken out under the lock so a late delivery finds no writer, then stopped and awaited
    // outside it.
    std::unique_ptr<LiveMovieWriter> writer;
    {
        std::lock_guard lock(m_writerMutex);
        writer = std::move(m_writer);
    }
    if (writer) {
        writer->stop();
        writer->waitUntilFinished();
    }
    try {
        m_backend->stopMicrophone();
        m_backend->closeCamera();
    } catch (...) {
    }
    m_preview.reset();
}

void MacCaptureDriver::setOnStarted(StartedCallback callback)
{
    // The callbacks may be replaced from any thread; the users copy them under this mutex and call
    // the copy outside it.
    std::lock_guard lock(m_callbackMutex);
    m_onStarted = std::move(callback);
}

void MacCaptureDriver::setOnFinished(FinishedCallback callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onFinished = std::move(callback);
}

void MacCaptureDriver::setOnRefused(RefusedCallback callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onRefused = std::move(callback);
}

// --- Operations ---------------------------------------------------------

QCoro::Task<QList<CameraDevice>> MacCaptureDriver::listCameras()
{
    return m_queue.run([this]() { return m_backend->cameras(); });
}

QCoro::Task<void> MacCaptureDriver::configure(QString deviceID)
{
    return m_queue.run([this, deviceID]() { configureNow(deviceID); });
}

QCoro::Task<void> MacCaptureDriver::setOrientation(KavroRecordingOrientation orientation)
{
    // Refused while recording because the movie takes its rotation at its start.
    return m_queue.run([this, orientation]() {
        if (recording())
            throw CaptureError::transition();
        const KavroRecordingOrientation previous = m_orientation;
        m_orientation = orientation;
        // Before any camera is configured the orientation is only stored; the next configureNow
        // applies it.
        if (!m_configuredID)
            return;
        try {
            applyRotation();
        } catch (...) {
            // Restoring the previous value keeps the stored orientation one that the camera
            // accepted.
            m_orientation = previous;
            throw;
        }
    });
}

QCoro::Task<MacCaptureDriver::State> MacCaptureDriver::readState()
{
    return m_queue.run([this]() {
        // Throws input when no configured camera is open, so the state cannot be read before
        // configure.
        const QString device = currentVideoDevice();
        State state;
        state.controls = readControls(device);
        state.formats = MacCaptureRoutines::formatList(*m_backend);
        state.selectedFormatID = MacCaptureRoutines::activeFormat(*m_backend).id();
        state.previewAttached = m_previewAttached;
        return state;
    });
}

QCoro::Task<VrelV2CaptureControls> MacCaptureDriver::apply(VrelV2CaptureControlCommand command)
{
    return m_queue.run([this, command]() { return applyNow(command); });
}

QCoro::Task<void> MacCaptureDriver::activateFormat(QString id)
{
    return m_queue.run([this, id]() { activateFormatNow(id); });
}

void MacCaptureDriver::startRecording(QString path)
{
    // Nothing is returned: the outcome arrives only through the started, finished or refused
    // callback.
    m_queue.post([this, path]() { startRecordingNow(path); });
}

void MacCaptureDriver::stopRecording()
{
    m_queue.post([this]() {
        // Only asks the writer to stop; its finished event reports the end. With no writer nothing
        // is reported.
        std::lock_guard lock(m_writerMutex);
        if (m_writer)
            m_writer->stop();
    });
}

QCoro::Task<bool> MacCaptureDriver::isRecording()
{
    return m_queue.run([this]() { return recording(); });
}

QCoro::Task<void> MacCaptureDriver::pausePreview()
{
    return m_queue.run([this]() {
        // While recording the camera keeps running so the movie goes on getting pictures; the
        // low-bandwidth preview is turned off in either case. The configured camera is kept, so
        // the next configure only restarts the session.
        if (!recording() && m_backend->isCameraRunning()) {
            try {
                m_backend->setCameraRunning(false);
                m_backend->stopMicrophone();
            } catch (const CameraBackendError&) {
                // Pausing never fails; the next configure starts the session again.
            }
        }
        m_preview->setEnabled(false, QString::fromLatin1(MacLowBandwidthPreview::kH264Codec));
    });
}

QCoro::Task<void> MacCaptureDriver::confirmNotRecording()
{
    return m_queue.run([this]() {
        if (recording())
            throw CaptureError::transition();
    });
}

void MacCaptureDriver::attachPreviewTarget(std::weak_ptr<CapturePreviewTarget> target,
                                           KavroRecordingOrientation orientation)
{
    m_queue.post([this, target, orientation]() {
        // A target already gone by the time the queue runs is ignored.
        const std::shared_ptr<CapturePreviewTarget> alive = target.lock();
        if (!alive)
            return;
        std::lock_guard lock(m_targetsMutex);
        // Targets are told apart by their object's address: attaching one again only updates its
        // orientation, and expired entries are pruned on every attach.
        std::erase_if(m_targets, [](const Target& entry) { return entry.target.expired(); });
        for (Target& entry : m_targets) {
            if (entry.identity == alive.get()) {
                entry.orientation = orientation;
                return;
            }
        }
        m_targets.push_back(Target{target, alive.get(), orientation});
    });
}

void MacCaptureDriver::detachPreviewTarget(std::weak_ptr<CapturePreviewTarget> target)
{
    m_queue.post([this, target]() {
        std::lock_guard lock(m_targetsMutex);
        std::erase_if(m_targets, [&target](const Target& entry) {
            // Owner comparison both ways means the same shared object, which still matches after
            // the target has expired, where lock() would fail.
            return entry.target.expired() || (!entry.target.owner_before(target) && !target.owner_before(entry.target));
        });
    });
}

// --- Work on the queue ----------------------------------------------------

void MacCaptureDriver::configureNow(const QString& deviceID)
{
    // Refused while recording because a rebuild would close the camera under the writer.
    if (recording())
        throw CaptureError::transition();
    // The same camera is not rebuilt: its modes, rotation and running session are only set again.
    if (m_configuredID != deviceID)
        rebuild(deviceID);
    // Called for its check alone: throws input when the open camera is not the configured one.
    currentVideoDevice();
    MacCaptureRoutines::preferAutomaticModes(*m_backend);
    applyRotation();
    startSession();
}

void MacCaptureDriver::rebuild(const QString& deviceID)
{
    std::optional<CameraDevice> camera;
    // The camera must be listed now; an identifier no longer listed is an input error.
    for (const CameraDevice& listed : m_backend->cameras()) {
        if (listed.id == deviceID) {
            camera = listed;
            break;
        }
    }
    if (!camera)
        throw CaptureError::input();
    // Checked before the session is touched.
    if (!m_backend->defaultMicrophone())
        throw CaptureError::message(noMicrophoneSentence());

    // The inputs go: until they are rebuilt, no camera counts as configured,
    // so a later configure of the previous camera rebuilds too rather than
    // recording whatever a half-built session holds.
    m_configuredID.reset();
    m_openDevice.reset();
    const auto emptySession = [this]() {
        try {
            m_backend->stopMicrophone();
            m_backend->closeCamera();
        } catch (const CameraBackendError&) {
        }
    };
    // Whatever the previous session held is closed before the new camera opens.
    emptySession();

    try {
        m_backend->openCamera(deviceID);
    } catch (const CameraBackendError& error) {
        // A failed open or microphone start empties the session again, so no half-built input
        // remains; an unknown camera becomes an input error, other backend errors pass on
        // unchanged.
        emptySession();
        if (error.kind() == CameraBackendError::Kind::unknownCamera)
            throw CaptureError::input();
        throw;
    }
    try {
        m_backend->startMicrophone();
    } catch (const CameraBackendError& error) {
        emptySession();
        if (error.kind() == CameraBackendError::Kind::noMicrophone)
            throw CaptureError::message(noMicrophoneSentence());
        throw CaptureError::message(microphoneRefusedSentence());
    }
    // The movie and the tap take the session's pictures through the sink
    // from now on.
    m_previewAttached = true;
    // Set only after both inputs started, so a failure above leaves no camera configured.
    m_configuredID = deviceID;
    m_openDevice = camera;
}

void MacCaptureDriver::startSession()
{
    // Starts only what is not running, so a second configure of a live session changes nothing
    // here.
    if (!m_backend->isCameraRunning())
        m_backend->setCameraRunning(true);
    if (!m_backend->isMicrophoneRunning()) {
        try {
            m_backend->startMicrophone();
        } catch (const CameraBackendError& error) {
            if (error.kind() == CameraBackendError::Kind::noMicrophone)
                throw CaptureError::message(noMicrophoneSentence());
            throw CaptureError::message(microphoneRefusedSentence());
        }
    }
}

QString MacCaptureDriver::currentVideoDevice() const
{
    const std::optional<QString> open = m_backend->openCameraId();
    // For example, configured "A" with nothing open, or with "B" open, throws input; only
    // agreement returns the identifier.
    if (!open || !m_configuredID || *open != *m_configuredID)
        throw CaptureError::input();
    return *open;
}

void MacCaptureDriver::applyRotation()
{
    const int degrees = rotationDegrees(m_orientation);
    // Fails with the orientation sentence when no camera is open or the backend refuses the angle;
    // the preview's orientation changes only after the check passes.
    if (!m_backend->openCameraId() || !m_backend->supportsRotation(degrees))
        throw CaptureError::message(orientationSentence());
    // The movie takes the rotation at its start; the tap turns its pixels.
    m_preview->setOrientation(m_orientation);
}

VrelV2CaptureControls MacCaptureDriver::readControls(const QString& deviceID) const
{
    VrelV2CaptureControls controls;
    const QList<CameraDevice> listed = m_backend->cameras();
    std::optional<CameraDevice> current;
    for (const CameraDevice& device : listed) {
        controls.availableDevices.append(MacCaptureRoutines::describe(device));
        // The first listed camera with the identifier is the current one.
        if (!current && device.id == deviceID)
            current = device;
    }
    if (!current)
        current = (m_openDevice && m_openDevice->id == deviceID) ? *m_openDevice : CameraDevice{deviceID, deviceID};
    controls.device = MacCaptureRoutines::describe(*current);
    if (!controls.availableDevices.contains(controls.device))
        controls.availableDevices.append(controls.device);

    controls.exposureModes = modeNames(m_backend->supportedModes(CameraControl::exposure));
    controls.exposureMode = currentModeName(m_backend->mode(CameraControl::exposure), QStringLiteral("custom"));
    controls.focusModes = modeNames(m_backend->supportedModes(CameraControl::focus));
    controls.focusMode = currentModeName(m_backend->mode(CameraControl::focus), QStringLiteral("locked"));
    controls.whiteBalanceModes = modeNames(m_backend->supportedModes(CameraControl::whiteBalance));
    controls.whiteBalanceMode = currentModeName(m_backend->mode(CameraControl::whiteBalance), QStringLiteral("locked"));

    // The camera interface offers nothing beyond the three modes: no ranges,
    // zoom at 1, the rest 0.
    controls.iso = 0;
    controls.duration = 0;
    controls.bias = 0;
    controls.lensPositionSupported = false;
    controls.lensPosition = 0;
    controls.customWhiteBalanceSupported = false;
    controls.temperature = 0;
    controls.tint = 0;
    controls.zoom = 1.0;
    controls.measuredAt = m_options.clock->now();
    return controls;
}

VrelV2CaptureControls MacCaptureDriver::applyNow(const VrelV2CaptureControlCommand& command)
{
    const QString device = currentVideoDevice();
    const VrelV2CaptureControls controls = readControls(device);
    // Switching cameras is refused while recording; the other settings may change during a take.
    if (recording() && command.setting.kind() == Setting::Case::selectDevice)
        throw CaptureError::transition();
    // accepts() judges the command against the controls just read, so a mode the camera does not
    // list is refused here.
    if (!controls.accepts(command))
        throw CaptureError::transition();

    CameraControl control;
    QString name;
    if (const auto* exposure = std::get_if<Setting::ExposureMode>(&command.setting.value)) {
        control = CameraControl::exposure;
        name = exposure->mode;
    } else if (const auto* focus = std::get_if<Setting::FocusMode>(&command.setting.value)) {
        control = CameraControl::focus;
        name = focus->mode;
    } else if (const auto* whiteBalance = std::get_if<Setting::WhiteBalanceMode>(&command.setting.value)) {
        control = CameraControl::whiteBalance;
        name = whiteBalance->mode;
    } else {
        // Only the three mode settings reach the backend; any other accepted setting ends with the
        // not-exposed sentence.
        throw CaptureError::message(notExposedSentence());
    }

    const std::optional<CameraControlMode> mode = modeNamed(name);
    if (!mode || !m_backend->supportedModes(control).contains(*mode))
        throw CaptureError::input();
    try {
        m_backend->setMode(control, *mode);
    } catch (const CameraBackendError& error) {
        if (error.kind() == CameraBackendError::Kind::unsupportedMode)
            throw CaptureError::input();
        throw;
    }
    // The mode is read back, and a camera that did not take it is reported as a transition error.
    if (m_backend->mode(control) != *mode)
        throw CaptureError::transition();
    return readControls(device);
}

void MacCaptureDriver::activateFormatNow(const QString& id)
{
    currentVideoDevice();
    // Unlike the other refusals during a take, a format change while recording is an input error.
    if (recording())
        throw CaptureError::input();
    const QList<Format> offered = MacCaptureRoutines::formatList(*m_backend);
    const auto target = std::find_if(offered.cbegin(), offered.cend(), [&id](const Format& entry) { return entry.id() == id; });
    if (target == offered.cend())
        throw CaptureError::input();
    const QSize size(target->width, target->height);
    const double rate = target->fps;
    const QList<CameraFormat> formats = m_backend->formats(*m_backend->openCameraId());
    const bool found = std::any_of(formats.cbegin(), formats.cend(), [&](const CameraFormat& format) {
        return format.resolution == size && format.minFrameRate <= rate && format.maxFrameRate >= rate;
    });
    if (!found)
        throw CaptureError::input();
    // Both frame durations are 1/fps: the rate asked for is the rate held.
    m_backend->setActiveFormat(size, rate);
    // The automatic modes are asked for again after the switch, then the active format must carry
    // the requested identifier or the change fails with transition.
    MacCaptureRoutines::preferAutomaticModes(*m_backend);
    if (MacCaptureRoutines::activeFormat(*m_backend).id() != id)
        throw CaptureError::transition();
}

void MacCaptureDriver::startRecordingNow(const QString& path)
{
    if (recording()) {
        // A movie is being recorded already: this one never starts, and the
        // running one goes on untouched. The refusal has its own report, so
        // that nobody takes it for the running movie's end when the two
        // requests name one path.
        RefusedCallback callback;
        {
            std::lock_guard lock(m_callbackMutex);
            callback = m_onRefused;
        }
        if (callback)
            callback(path, CaptureError::transitionSentence());
        return;
    }
    // A missing camera or format is reported as a finished movie with the input sentence, not as a
    // refusal, so a waiting REC learns it through the finished path.
    CameraActiveFormat active;
    try {
        currentVideoDevice();
        active = m_backend->activeFormat();
    } catch (const Error&) {
        reportFinished(path, CaptureError::inputSentence());
        return;
    }
    // recording() was false, so any earlier writer is idle; it is awaited and destroyed before the
    // new one takes its place.
    reapFinishedWriter();

    LiveMovieSettings settings = m_options.movie;
    // Odd sides are rounded down for the movie: an active 1281x721 records at 1280x720.
    settings.videoSize = QSize(even(active.resolution.width()), even(active.resolution.height()));
    settings.frameRate = MacCaptureRoutines::activeFormat(active).fps;
    settings.rotationDegrees = rotationDegrees(m_orientation);
    LiveMovieEvents events;
    events.started = [this](const QString& moviePath) {
        StartedCallback callback;
        {
            std::lock_guard lock(m_callbackMutex);
            callback = m_onStarted;
        }
        if (callback)
            callback(moviePath);
    };
    // The writer is idle again before it reports its end, so that a
    // confirmation asked for in answer finds the movie stopped.
    events.finished = [this](const QString& moviePath, const std::optional<QString>& error) {
        reportFinished(moviePath, error);
    };
    // Stored under the lock before it starts, so deliveries feed it as soon as it leaves idle;
    // start is called after the lock is released.
    auto writer = std::make_unique<LiveMovieWriter>(path, settings, std::move(events));
    LiveMovieWriter* started = writer.get();
    {
        std::lock_guard lock(m_writerMutex);
        m_writer = std::move(writer);
    }
    started->start();
}

void MacCaptureDriver::reapFinishedWriter()
{
    // Waits outside the lock so deliveries are not held up by the wait.
    std::unique_ptr<LiveMovieWriter> done;
    {
        std::lock_guard lock(m_writerMutex);
        done = std::move(m_writer);
    }
    if (done)
        done->waitUntilFinished();
}

bool MacCaptureDriver::recording() const
{
    std::lock_guard lock(m_writerMutex);
    // An idle writer that has not been reaped still sits in m_writer but does not count as
    // recording.
    return m_writer && m_writer->state() != LiveMovieState::idle;
}

void MacCaptureDriver::reportFinished(const QString& path, const std::optional<QString>& error)
{
    FinishedCallback callback;
    {
        std::lock_guard lock(m_callbackMutex);
        // Copied under the lock and called outside it, so the callback may replace callbacks
        // without deadlock.
        callback = m_onFinished;
    }
    if (callback)
        callback(path, error);
}

// --- Delivery -------------------------------------------------------------

void MacCaptureDriver::deliverVideo(const QVideoFrame& frame, qint64 timestampUs)
{
    {
        // Pictures go to the movie only while its writer is not idle; the low-bandwidth preview
        // gets every picture.
        std::lock_guard lock(m_writerMutex);
        if (m_writer && m_writer->state() != LiveMovieState::idle)
            m_writer->appendVideo(frame, timestampUs);
    }
    m_preview->captureOutput(frame);

    std::vector<std::pair<std::shared_ptr<CapturePreviewTarget>, KavroRecordingOrientation>> targets;
    {
        std::lock_guard lock(m_targetsMutex);
        // Live targets are collected as strong references under the lock and presented outside it,
        // so a target cannot vanish while it draws and the lock is not held during drawing.
        std::erase_if(m_targets, [](const Target& entry) { return entry.target.expired(); });
        for (const Target& entry : m_targets) {
            if (auto alive = entry.target.lock())
                targets.emplace_back(std::move(alive), entry.orientation);
        }
    }
    for (const auto& [target, orientation] : targets)
        target->presentFrame(frame, orientation);
}

void MacCaptureDriver::deliverAudio(const QByteArray& samples, const CaptureAudioFormat& format, qint64 timestampUs)
{
    std::lock_guard lock(m_writerMutex);
    // Sound is kept only while the writer is not idle; the float flag is true only for float32
    // samples, any other sample type is passed as non-float.
    if (m_writer && m_writer->state() != LiveMovieState::idle)
        m_writer->appendAudio(samples,
                              LivePcmFormat{format.sampleRate, format.channels,
                                            format.sampleType == CaptureAudioFormat::SampleType::float32},
                              timestampUs);
}

} // namespace kavro
