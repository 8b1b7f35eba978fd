/*
 * Bridges Qt Multimedia capture to the CameraBackend interface. Each listing matches Qt's camera
 * nodes to stable identifiers. Opening a camera builds one QCamera in the shared capture session,
 * picks a default format, and blocks in a local event loop until the camera is active, fails or
 * times out. Pictures reach the sink through the video sink's direct connection and are restamped
 * onto the monotonic capture clock. Microphone bytes are read on readyRead, cut to whole sample
 * frames and stamped by counting samples. The mutex guards only the sink pointer and the video
 * clock anchor, which the delivery thread shares with calls made on the owner's thread.
 */
#include "platform/QtCameraBackend.h"

#include <QtCore/QEventLoop>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QIODevice>
#include <QtCore/QTimer>
#include <QtMultimedia/QAudioDevice>
#include <QtMultimedia/QAudioFormat>
#include <QtMultimedia/QAudioSource>
#include <QtMultimedia/QCamera>
#include <QtMultimedia/QCameraFormat>
#include <QtMultimedia/QMediaCaptureSession>
#include <QtMultimedia/QMediaDevices>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kavro {

namespace {

// A picture stamped with the camera's own time is kept on that time base
// (its spacing is exact) until it strays this far from the monotonic clock.
constexpr qint64 kVideoClockToleranceUs = 500000;

// The same for the microphone's sample count.
constexpr qint64 kAudioClockToleranceUs = 100000;

// Qt keeps frame rates as floats (29.97 is 29.9700012…).
constexpr double kRateTolerance = 0.01;

// The default picture when a camera is opened: the largest of at most this
// many pixels that reaches kPreferredFrameRate, as a high-quality preset
// would choose on a webcam.
constexpr qint64 kDefaultMaxPixels = 1920 * 1080;
constexpr double kPreferredFrameRate = 30;

// Qt's front and back facing map across; every other value, including Qt's unspecified, gives
// unspecified.
CameraPosition positionOf(const QCameraDevice& device)
{
    switch (device.position()) {
    case QCameraDevice::FrontFace:
        return CameraPosition::front;
    case QCameraDevice::BackFace:
        return CameraPosition::back;
    default:
        return CameraPosition::unspecified;
    }
}

// Both bounds are widened by kRateTolerance, so a requested 29.97 still matches a maximum stored
// as 29.9700012. For example, a 15–30 range accepts 30.005 but not 30.02.
bool rateWithin(double rate, double minimum, double maximum)
{
    return rate >= minimum - kRateTolerance && rate <= maximum + kRateTolerance;
}

qint64 area(QSize size)
{
    // Widened to 64 bits before multiplying, so very large sizes cannot overflow int.
    return qint64(size.width()) * size.height();
}

// The format a camera opens with, and its frame rate.
std::optional<std::pair<QCameraFormat, double>> defaultFormat(const QCameraDevice& device)
{
    const QList<QCameraFormat> formats = device.videoFormats();
    std::optional<std::pair<QCameraFormat, double>> best;
    // First pass: among formats of at most 1920×1080 whose maximum rate reaches 30, keep the
    // largest. Its rate is 30, raised to the format's minimum if that is higher. For example,
    // 1280×720 at 5–30 and 1920×1080 at 5–15 choose 1280×720 at 30.
    for (const QCameraFormat& format : formats) {
        if (area(format.resolution()) > kDefaultMaxPixels || format.maxFrameRate() + kRateTolerance < kPreferredFrameRate)
            continue;
        // The strict comparison keeps the earliest listed of equally sized formats, such as the
        // same size in a second pixel format.
        if (!best || area(format.resolution()) > area(best->first.resolution()))
            best = std::pair{format, std::max<double>(kPreferredFrameRate, format.minFrameRate())};
    }
    // An empty format list returns none, and openCamera then leaves the active format
    // default-constructed.
    if (best || formats.isEmpty())
        return best;
    // Nothing reaches the preferred rate: the largest within the size, else the first.
    for (const QCameraFormat& format : formats) {
        if (area(format.resolution()) <= kDefaultMaxPixels && (!best || area(format.resolution()) > area(best->first.resolution())))
            best = std::pair{format, double(format.maxFrameRate())};
    }
    // Every format is over the size cap: take the first one listed, at its maximum rate.
    if (!best)
        best = std::pair{formats.first(), double(formats.first().maxFrameRate())};
    return best;
}

QCamera::ExposureMode exposureOf(CameraControlMode mode)
{
    // Every mode but continuous, other included, maps to manual. setMode rejects other before any
    // of these three is reached.
    return mode == CameraControlMode::continuous ? QCamera::ExposureAuto : QCamera::ExposureManual;
}
QCamera::FocusMode focusOf(CameraControlMode mode)
{
    return mode == CameraControlMode::continuous ? QCamera::FocusModeAuto : QCamera::FocusModeManual;
}
QCamera::WhiteBalanceMode whiteBalanceOf(CameraControlMode mode)
{
    return mode == CameraControlMode::continuous ? QCamera::WhiteBalanceAuto : QCamera::WhiteBalanceManual;
}

CameraControlMode modeOf(QCamera::ExposureMode mode)
{
    // Auto reads as continuous and manual as locked. Any other Qt mode is reported as other, which
    // setMode refuses.
    if (mode == QCamera::ExposureAuto)
        return CameraControlMode::continuous;
    return mode == QCamera::ExposureManual ? CameraControlMode::locked : CameraControlMode::other;
}
CameraControlMode modeOf(QCamera::FocusMode mode)
{
    if (mode == QCamera::FocusModeAuto)
        return CameraControlMode::continuous;
    return mode == QCamera::FocusModeManual ? CameraControlMode::locked : CameraControlMode::other;
}
CameraControlMode modeOf(QCamera::WhiteBalanceMode mode)
{
    if (mode == QCamera::WhiteBalanceAuto)
        return CameraControlMode::continuous;
    return mode == QCamera::WhiteBalanceManual ? CameraControlMode::locked : CameraControlMode::other;
}

// A format the pipeline can hand on without guessing: 16-bit or float
// samples, one or two channels; 48 kHz when the device takes it.
std::optional<QAudioFormat> microphoneFormat(const QAudioDevice& device)
{
    const QAudioFormat preferred = device.preferredFormat();
    // A device reporting no channel count is asked for mono. One with more than two channels is
    // asked for two.
    const int channels = std::clamp(preferred.channelCount() > 0 ? preferred.channelCount() : 1, 1, 2);
    // Tries 48 kHz first, then the preferred rate, each as Int16 and then as Float. The rate > 0
    // check skips a preferred format with no rate. For example, a device preferring 44100 Hz that
    // rejects 48000 gets 44100 Hz Int16 if it takes that.
    for (const int rate : {48000, preferred.sampleRate()}) {
        for (const QAudioFormat::SampleFormat sampleFormat : {QAudioFormat::Int16, QAudioFormat::Float}) {
            QAudioFormat format;
            format.setSampleRate(rate);
            format.setChannelCount(channels);
            format.setSampleFormat(sampleFormat);
            if (rate > 0 && device.isFormatSupported(format))
                return format;
        }
    }
    // No combination accepted; startMicrophone turns this into microphoneUnavailable.
    return std::nullopt;
}

} // namespace

QtCameraBackend::QtCameraBackend(CameraIdentifiers identifiers, QObject* parent)
    : QObject(parent)
    , m_identifiers(std::move(identifiers))
    , m_session(std::make_unique<QMediaCaptureSession>())
    , m_videoSink(std::make_unique<QVideoSink>())
{
    // The video sink is attached once for the object's whole life and detached last, in the
    // destructor.
    m_session->setVideoSink(m_videoSink.get());
    // Direct: the picture is handed on from the thread it arrives on, with
    // no hop through this object's event loop.
    connect(m_videoSink.get(), &QVideoSink::videoFrameChanged, this,
            [this](const QVideoFrame& frame) { deliverFrame(frame); }, Qt::DirectConnection);
}

QtCameraBackend::~QtCameraBackend()
{
    // The sink is cleared first, so neither the audio flushed by stopMicrophone nor any late
    // picture reaches it.
    setFrameSink(nullptr);
    stopMicrophone();
    closeCamera();
    // Members are destroyed in reverse declaration order, so m_videoSink goes before m_session.
    // Detaching it here keeps the session from pointing at a destroyed sink.
    m_session->setVideoSink(nullptr);
}

QList<QtCameraBackend::Listed> QtCameraBackend::listing()
{
    // The identifiers are rescanned on every listing, so a re-plugged camera is matched to its
    // current node.
    QHash<QString, QString> identifierByNode;
    for (const CameraIdentifiers::Node& node : m_identifiers.scan())
        identifierByNode.insert(node.nodeName, node.identifier);

    QList<Listed> result;
    const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
    for (const QCameraDevice& input : inputs) {
        // Only the last path component of Qt's id is compared with the scanned node names; for
        // example, "/dev/video0" gives "video0".
        const QString node = QFileInfo(QString::fromUtf8(input.id())).fileName();
        const auto found = identifierByNode.constFind(node);
        if (found == identifierByNode.constEnd())
            continue;
        // An identifier already listed is skipped, so two Qt inputs mapping to one identifier
        // appear once, as the first.
        const bool taken = std::any_of(result.cbegin(), result.cend(),
                                       [&](const Listed& listed) { return listed.device.id == *found; });
        if (taken)
            continue;
        result.append(Listed{CameraDevice{*found, input.description(), positionOf(input)}, input});
    }
    return result;
}

QList<CameraDevice> QtCameraBackend::cameras()
{
    QList<CameraDevice> result;
    for (const Listed& listed : listing())
        result.append(listed.device);
    return result;
}

QCameraDevice QtCameraBackend::findDevice(const QString& cameraId)
{
    // Rescans on every call, so the identifier of an unplugged camera throws unknownCamera here.
    for (const Listed& listed : listing()) {
        if (listed.device.id == cameraId)
            return listed.qt;
    }
    throw CameraBackendError(CameraBackendError::Kind::unknownCamera);
}

QList<CameraFormat> QtCameraBackend::formats(const QString& cameraId)
{
    QList<CameraFormat> result;
    const QList<QCameraFormat> formats = findDevice(cameraId).videoFormats();
    for (const QCameraFormat& format : formats) {
        // Qt lists one entry per pixel format; the same size and rates count once.
        const CameraFormat entry{format.resolution(), format.minFrameRate(), format.maxFrameRate()};
        // Qt's order is kept, with the first occurrence winning. For example, 640×480 at 5–30 in
        // two pixel formats gives one entry.
        if (!result.contains(entry))
            result.append(entry);
    }
    return result;
}

void QtCameraBackend::openCamera(const QString& cameraId)
{
    const QCameraDevice device = findDevice(cameraId);
    // The same identifier still mapped to the same Qt device reuses the open camera and starts it
    // if it was stopped. A changed node mapping falls through to a full reopen.
    if (m_camera && m_openId == cameraId && m_camera->cameraDevice() == device) {
        if (!m_camera->isActive())
            startCameraAndWait();
        return;
    }
    // Closing the previous camera also clears m_openId and m_active before the new ones are set.
    closeCamera();

    auto camera = std::make_unique<QCamera>(device);
    CameraActiveFormat active;
    // With no format listed, the camera opens on Qt's own choice and m_active stays default.
    if (const auto chosen = defaultFormat(device)) {
        camera->setCameraFormat(chosen->first);
        active = CameraActiveFormat{chosen->first.resolution(), chosen->second};
    }
    m_session->setCamera(camera.get());
    m_camera = std::move(camera);
    m_active = active;
    // On failure, the new camera is closed and rethrown, so m_openId is set only for a camera that
    // started.
    try {
        startCameraAndWait();
    } catch (...) {
        closeCamera();
        throw;
    }
    m_openId = cameraId;
}

void QtCameraBackend::startCameraAndWait()
{
    {
        // Reset under the mutex because deliverFrame reads it on the delivery thread. The first
        // stamped picture after a start re-anchors the camera's time base.
        std::lock_guard lock(m_sinkMutex);
        m_videoAnchored = false;
    }
    QEventLoop loop;
    QString failure;
    bool timedOut = false;
    // The local loop is the connection context, so these lambdas cannot outlive the captured
    // locals. activeChanged(false) is ignored.
    const auto active = connect(m_camera.get(), &QCamera::activeChanged, &loop, [&loop](bool on) {
        if (on)
            loop.quit();
    });
    const auto failed = connect(m_camera.get(), &QCamera::errorOccurred, &loop,
                                [&loop, &failure](QCamera::Error, const QString& text) {
                                    failure = text.isEmpty() ? QStringLiteral("camera error") : text;
                                    loop.quit();
                                });
    // The timer is also parented to the loop, so it never fires once this function has returned.
    QTimer::singleShot(kOpenTimeout, &loop, [&loop, &timedOut] {
        timedOut = true;
        loop.quit();
    });
    m_camera->start();
    // start() may finish or fail at once. Entering the loop then would wait out the full timeout.
    if (!m_camera->isActive() && m_camera->error() == QCamera::NoError)
        loop.exec();
    disconnect(active);
    disconnect(failed);
    // An error text from the signal wins, then Qt's current error string, then the not-started
    // message.
    if (failure.isEmpty() && m_camera->error() != QCamera::NoError)
        failure = m_camera->errorString();
    if (failure.isEmpty() && !m_camera->isActive())
        failure = timedOut ? QStringLiteral("the camera did not start in time") : QStringLiteral("the camera did not start");
    if (!failure.isEmpty()) {
        // Stopped before throwing. openCamera then closes the camera, while setCameraRunning
        // leaves it open but stopped.
        m_camera->stop();
        throw CameraBackendError(CameraBackendError::Kind::cameraUnavailable, failure);
    }
}

std::optional<QString> QtCameraBackend::openCameraId() const
{
    return m_openId;
}

void QtCameraBackend::setCameraRunning(bool running)
{
    // Stopping with no camera open is accepted silently, while starting one throws. Starting an
    // active camera does nothing.
    if (!m_camera) {
        if (running)
            throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
        return;
    }
    if (running && !m_camera->isActive())
        startCameraAndWait();
    else if (!running)
        m_camera->stop();
}

bool QtCameraBackend::isCameraRunning() const
{
    return m_camera && m_camera->isActive();
}

void QtCameraBackend::closeCamera()
{
    // Detaches from the session before destroying the QCamera. With nothing open, it only clears
    // the id and the format.
    if (m_camera) {
        m_camera->stop();
        m_session->setCamera(nullptr);
        m_camera.reset();
    }
    m_openId.reset();
    m_active = {};
}

CameraActiveFormat QtCameraBackend::activeFormat() const
{
    if (!m_camera)
        throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
    return m_active;
}

void QtCameraBackend::setActiveFormat(QSize resolution, double frameRate)
{
    if (!m_camera)
        throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
    const QList<QCameraFormat> formats = m_camera->cameraDevice().videoFormats();
    // The first Qt format with exactly this size whose range holds the rate is used. The requested
    // rate is stored as given, not the format's bounds; for example, 29.97 on a 5–30 format stores
    // 29.97.
    const auto match = std::find_if(formats.cbegin(), formats.cend(), [&](const QCameraFormat& format) {
        return format.resolution() == resolution && rateWithin(frameRate, format.minFrameRate(), format.maxFrameRate());
    });
    // Non-finite and non-positive rates are refused even when a range would admit them, such as 0
    // against 0–30.
    if (match == formats.cend() || !std::isfinite(frameRate) || frameRate <= 0)
        throw CameraBackendError(CameraBackendError::Kind::unsupportedFormat);
    m_camera->setCameraFormat(*match);
    m_active = CameraActiveFormat{resolution, frameRate};
}

QList<CameraControlMode> QtCameraBackend::supportedModes(CameraControl control) const
{
    if (!m_camera)
        throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
    QList<CameraControlMode> result;
    // Asks Qt for locked and then continuous, so the list keeps that order and never holds other.
    for (const CameraControlMode mode : {CameraControlMode::locked, CameraControlMode::continuous}) {
        bool supported = false;
        switch (control) {
        case CameraControl::exposure:
            supported = m_camera->isExposureModeSupported(exposureOf(mode));
            break;
        case CameraControl::focus:
            supported = m_camera->isFocusModeSupported(focusOf(mode));
            break;
        case CameraControl::whiteBalance:
            supported = m_camera->isWhiteBalanceModeSupported(whiteBalanceOf(mode));
            break;
        }
        if (supported)
            result.append(mode);
    }
    return result;
}

CameraControlMode QtCameraBackend::mode(CameraControl control) const
{
    if (!m_camera)
        throw CameraBackendError(CameraBackendError::Kind::noCameraOpen);
    switch (control) {
    case CameraControl::exposure:
        return modeOf(m_camera->exposureMode());
    case CameraControl::focus:
        return modeOf(m_camera->focusMode());
    case CameraControl::whiteBalance:
        return modeOf(m_camera->whiteBalanceMode());
    }
    // Reached only for a value outside the three controls.
    return CameraControlMode::other;
}

CameraControlMode QtCameraBackend::setMode(CameraControl control, CameraControlMode mode)
{
    // With no camera open, supportedModes throws noCameraOpen before m_camera is touched below.
    if (mode == CameraControlMode::other || !supportedModes(control).contains(mode))
        throw CameraBackendError(CameraBackendError::Kind::unsupportedMode);
    switch (control) {
    case CameraControl::exposure:
        m_camera->setExposureMode(exposureOf(mode));
        break;
    case CameraControl::focus:
        m_camera->setFocusMode(focusOf(mode));
        break;
    case CameraControl::whiteBalance:
        m_camera->setWhiteBalanceMode(whiteBalanceOf(mode));
        break;
    }
    // Returns the mode read back from Qt rather than the one requested.
    return this->mode(control);
}

bool QtCameraBackend::supportsRotation(int degrees) const
{
    // The movie writer turns the picture through the track's display
    // matrix, so every quarter turn works for any open camera.
    return m_camera && degrees >= 0 && degrees < 360 && degrees % 90 == 0;
}

std::optional<MicrophoneDevice> QtCameraBackend::defaultMicrophone()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return std::nullopt;
    return MicrophoneDevice{QString::fromUtf8(device.id()), device.description()};
}

void QtCameraBackend::startMicrophone()
{
    // An already running microphone is left as is, even if the default input has changed since.
    if (m_audio)
        return;
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw CameraBackendError(CameraBackendError::Kind::noMicrophone);
    const std::optional<QAudioFormat> format = microphoneFormat(device);
    if (!format)
        throw CameraBackendError(CameraBackendError::Kind::microphoneUnavailable,
                                 QStringLiteral("no 16-bit or float format in one or two channels"));

    auto source = std::make_unique<QAudioSource>(device, *format);
    QIODevice* io = source->start();
    // On throwing, the unique_ptr destroys the source and no member has been changed yet.
    if (!io || source->error() != QAudio::NoError)
        throw CameraBackendError(CameraBackendError::Kind::microphoneUnavailable,
                                 QStringLiteral("audio error %1").arg(int(source->error())));
    m_audioFormat = CaptureAudioFormat{
        format->sampleRate(), format->channelCount(),
        format->sampleFormat() == QAudioFormat::Float ? CaptureAudioFormat::SampleType::float32
                                                      : CaptureAudioFormat::SampleType::int16};
    // Resetting the clock and the remainder makes the new take re-anchor on its first read and
    // keeps stray bytes from an earlier take out of it.
    m_audioStartUs = -1;
    m_audioFramesDelivered = 0;
    m_audioRemainder.clear();
    m_audio = std::move(source);
    m_audioDevice = io;
    // Each readyRead drains the device toward the sink. stopMicrophone removes this connection.
    connect(io, &QIODevice::readyRead, this, [this] { deliverAudio(); });
}

void QtCameraBackend::stopMicrophone()
{
    if (!m_audio)
        return;
    // What the microphone recorded up to now and this thread has not read
    // yet (a busy window thread reads late) belongs to the take: stopping
    // the source would drop it.
    deliverAudio();
    // m_audioDevice is a QPointer, so the disconnect is skipped when the device is already gone.
    if (m_audioDevice)
        disconnect(m_audioDevice, nullptr, this, nullptr);
    m_audio->stop();
    m_audio.reset();
    m_audioDevice.clear();
}

bool QtCameraBackend::isMicrophoneRunning() const
{
    return m_audio != nullptr;
}

void QtCameraBackend::setFrameSink(CameraFrameSink* sink)
{
    // Taking the mutex waits for any delivery in progress, so once this returns the old sink gets
    // no further calls.
    std::lock_guard lock(m_sinkMutex);
    m_sink = sink;
}

void QtCameraBackend::deliverFrame(const QVideoFrame& frame)
{
    if (!frame.isValid())
        return;
    // The clock is read before locking, so waiting for the mutex does not delay the stamp.
    const qint64 now = captureClockMicroseconds();
    std::lock_guard lock(m_sinkMutex);
    qint64 timestamp = now;
    // A frame with no start time is stamped with its arrival. Otherwise the anchor maps camera
    // time to the monotonic clock and resets beyond 0.5 s of drift. For example, with anchor
    // 1,000,000, a frame at 2,000,000 maps to 3,000,000; at now 3,700,000 the 700,000 gap resets
    // the anchor to 1,700,000, so the stamp equals now.
    if (frame.startTime() >= 0) {
        if (!m_videoAnchored || std::llabs(frame.startTime() + m_videoAnchorUs - now) > kVideoClockToleranceUs) {
            m_videoAnchorUs = now - frame.startTime();
            m_videoAnchored = true;
        }
        timestamp = frame.startTime() + m_videoAnchorUs;
    }
    if (m_sink)
        m_sink->videoFrame(frame, timestamp);
}

void QtCameraBackend::deliverAudio()
{
    if (!m_audioDevice)
        return;
    // The device may not report what it holds (bytesAvailable() answers 0
    // on this backend), so everything is read and a partial sample frame is
    // kept for the next read.
    QByteArray samples = m_audioRemainder + m_audioDevice->readAll();
    const int frameBytes = m_audioFormat.bytesPerFrame();
    // For example, 48 kHz stereo Int16 has 4-byte frames, so 1030 bytes give 1028 bytes of 257
    // frames, with 2 bytes kept.
    const qint64 whole = samples.size() - samples.size() % frameBytes;
    m_audioRemainder = samples.mid(whole);
    samples.truncate(whole);
    const qint64 frames = whole / frameBytes;
    // Less than one frame is left unstamped; those bytes wait in the remainder.
    if (frames == 0)
        return;
    const qint64 now = captureClockMicroseconds();
    const qint64 rate = m_audioFormat.sampleRate;
    // The sound is stamped by counting samples from a read, which ended when
    // its last sample was taken: reads come in uneven steps, samples do not.
    // When the count strays from the clock (a stall, a microphone whose clock
    // runs apart), it starts again from this read.
    const qint64 arrival = now - frames * 1000000 / rate;
    qint64 timestamp = m_audioStartUs + m_audioFramesDelivered * 1000000 / rate;
    // On the first read, or when the count strays beyond 0.1 s, counting restarts from this read's
    // start.
    if (m_audioStartUs < 0 || std::llabs(timestamp - arrival) > kAudioClockToleranceUs) {
        m_audioStartUs = arrival;
        m_audioFramesDelivered = 0;
        timestamp = arrival;
    }
    m_audioFramesDelivered += frames;
    // Only the sink call is locked, since the sample counters are used only by calls on the
    // owner's thread.
    std::lock_guard lock(m_sinkMutex);
    if (m_sink)
        m_sink->audioSamples(samples, m_audioFormat, timestamp);
}

} // namespace kavro
