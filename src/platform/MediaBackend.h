#pragma once

namespace kavro {

// The Qt Multimedia backend the application plays and captures with. Debian's
// Qt 6.4 ships two; the GStreamer one is the one whose H.264/AAC playback the
// setup script installs (the GStreamer Qt, base, good and libav plugins).
inline constexpr const char* kMediaBackend = "gstreamer";

// Pins the backend through QT_MEDIA_BACKEND unless the environment already
// names one. Must run before the first Qt Multimedia object is created, so
// call it at the very start of main().
void pinMediaBackend();

} // namespace kavro
