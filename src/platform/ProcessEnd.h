#pragma once

namespace kavro {

// Ends the process with `status` once everything of ours is destroyed,
// without the libraries' own teardown at exit (QApplication's destructor,
// static destructors). Qt Multimedia's GStreamer backend keeps a device
// monitor whose PulseAudio thread runs until that teardown, and tearing it
// down under that thread aborts now and then inside libpulse, turning a clean
// quit into a crash. Work still queued on the global thread pool (file
// writes handed off by the stores) is waited for first, as QApplication's
// destructor would; standard output is flushed. Calls into a folder the user
// chose (a delivery's copy, an import's reads) never run on that pool: they
// run on detached threads of their own (base/UserFolderCall.h), which may be
// stuck on a share that stopped answering, and the end never waits for them.
//
// Returns (and the caller returns from main) only in a build with the
// address sanitizer, whose leak check runs at exit.
void endProcessWithoutLibraryTeardown(int status);

} // namespace kavro
