#pragma once

#include "media/LiveMovieWriter.h"
#include "platform/CameraBackend.h"
#include "testing/MovieWriterSink.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kavro::testing {

// A take recorded in real time into a movie: the pictures of a synthetic
// camera, stamped on the capture clock as they are made, and whatever sound
// the backend's microphone delivers through its frame sink.
class LiveTake {
public:
    LiveTake(const QString& path, CameraBackend& backend, SyntheticLiveSettings pictures = {});
    ~LiveTake();

    LiveTake(const LiveTake&) = delete;
    LiveTake& operator=(const LiveTake&) = delete;

    // Starts the writer; the backend's sound goes to it from now on.
    void start();
    // Runs this thread's event loop for `seconds`, handing the writer a picture
    // each frame interval; `tick` is called with the seconds elapsed.
    void run(double seconds, const std::function<void(double)>& tick = {});
    // Stops the writer and waits for its finished event; gives its error.
    std::optional<QString> finish();

    // "started" and "finished", in the order they came.
    QStringList events() const;
    LiveMovieWriter& writer() { return *m_writer; }

private:
    CameraBackend& m_backend;
    SyntheticLiveSource m_source;
    mutable std::mutex m_mutex;
    QStringList m_events;
    std::optional<QString> m_error;
    std::unique_ptr<LiveMovieWriter> m_writer;
    std::unique_ptr<MovieWriterSink> m_sink;
    int m_frames = 0;
};

} // namespace kavro::testing
