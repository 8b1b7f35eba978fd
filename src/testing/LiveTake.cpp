/*
 * Records a real-time take. The constructor builds a LiveMovieWriter whose started and finished
 * events are logged under a mutex, and a MovieWriterSink feeding it. start() starts the writer and
 * then attaches the sink to the backend, run() pushes synthetic pictures at the frame rate, and
 * finish() or the destructor detach the sink before stopping the writer.
 */
#include "testing/LiveTake.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

namespace kavro::testing {

LiveTake::LiveTake(const QString& path, CameraBackend& backend, SyntheticLiveSettings pictures)
    : m_backend(backend)
    , m_source(pictures)
{
    LiveMovieSettings settings;
    settings.videoSize = pictures.size;
    settings.frameRate = pictures.frameRate;
    LiveMovieEvents events;
    events.started = [this](const QString&) {
        std::lock_guard lock(m_mutex);
        m_events.append(QStringLiteral("started"));
    };
    events.finished = [this](const QString&, const std::optional<QString>& error) {
        std::lock_guard lock(m_mutex);
        m_events.append(QStringLiteral("finished"));
        m_error = error;
    };
    m_writer = std::make_unique<LiveMovieWriter>(path, settings, std::move(events));
    m_sink = std::make_unique<MovieWriterSink>(*m_writer);
}

LiveTake::~LiveTake()
{
    // The sink is detached first so the backend no longer delivers into a writer that is stopping.
    m_backend.setFrameSink(nullptr);
    m_writer->stop();
    m_writer->waitUntilFinished();
}

void LiveTake::start()
{
    m_writer->start();
    // The writer is started before the sink is attached, so no sound reaches it before start.
    m_backend.setFrameSink(m_sink.get());
}

void LiveTake::run(double seconds, const std::function<void(double)>& tick)
{
    QElapsedTimer clock;
    clock.start();
    const double interval = 1.0 / m_source.settings().frameRate;
    while (clock.elapsed() < seconds * 1000) {
        const double elapsed = clock.elapsed() / 1000.0;
        // Frame n is due at n times the interval: at 25 fps the interval is 0.04 s and frame 3 is
        // due at 0.12 s. A late loop sends one frame per pass until it catches up.
        if (elapsed >= m_frames * interval) {
            m_sink->videoFrame(m_source.videoFrame(m_frames), captureClockMicroseconds());
            ++m_frames;
            if (tick)
                tick(elapsed);
        }
        // Runs queued events for up to 5 ms per pass; the 1 ms sleep keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

std::optional<QString> LiveTake::finish()
{
    m_backend.setFrameSink(nullptr);
    m_writer->stop();
    m_writer->waitUntilFinished();
    std::lock_guard lock(m_mutex);
    // Read under the mutex because the finished event sets it in its own callback.
    return m_error;
}

QStringList LiveTake::events() const
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

} // namespace kavro::testing
