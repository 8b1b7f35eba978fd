#pragma once
// FFmpeg's own messages. Left alone, the libraries print to the terminal at
// their "info" level: every export the encoders' statistics, every import
// the guesses of the stream probe. Routed here, errors go to the
// application's log as warnings, warnings as information (shown when the
// "kavro.ffmpeg" category is enabled), and everything chattier nowhere.

#include <QtCore/QLoggingCategory>

namespace kavro {

Q_DECLARE_LOGGING_CATEGORY(lcFfmpeg)

// Installs the routing for the whole process; later calls do nothing.
// Thread-safe.
void routeFfmpegLog();

} // namespace kavro
