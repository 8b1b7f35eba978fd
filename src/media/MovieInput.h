#pragma once

#include <QtCore/QString>

extern "C" {
#include <libavformat/avformat.h>
}

namespace kavro {

// Opens a movie file with avformat_open_input, allowing only the file
// protocol and the containers a movie may come in: no demuxer that opens
// further files or URLs named inside the file (playlists, concat lists, image
// sequences). `*context` may be preallocated (for an interrupt callback or
// custom I/O); like avformat_open_input, it is freed on failure. Returns
// FFmpeg's status. A read fault a test installed (FileSystemFaults) fails the
// open with its errno.
//
// `formats` is the container whitelist; MovieAudioReader adds CAF, the single
// file container of the transcription's audio work file, which it reads back.
//
// An ISO/QuickTime file whose boxes declare more samples or table entries than
// they (or the file) can hold is refused with AVERROR_INVALIDDATA before the
// demuxer allocates for them. `readLimit`, when not negative, is where the
// caller's reading of the file ends (its custom I/O stops there).
inline constexpr const char* movieFormats = "mov,matroska,avi,mpegts,mpeg";
inline constexpr const char* movieAndAudioWorkFileFormats = "mov,matroska,avi,mpegts,mpeg,caf";
int openMovieInput(AVFormatContext** context, const QString& path, const char* formats = movieFormats,
                   qint64 readLimit = -1);

} // namespace kavro
