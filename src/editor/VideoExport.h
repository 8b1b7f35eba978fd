#pragma once
// Renders the kept sections of a source recording back to back into one
// MPEG-4 movie (H.264 + AAC), with FFmpeg's libraries in process.
#include "base/CancellationToken.h"
#include "base/Error.h"
#include "base/UserFolderCall.h"
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <qcoro/qcorotask.h>
#include <chrono>
#include <functional>
#include <optional>

namespace kavro {

// One kept section of the source, in source seconds.
struct ClipRange {
    double start = 0;
    double end = 0;
};

class VideoExport {
public:
    VideoExport() = delete;

    class ExportError : public Error {
    public:
        enum class Kind { noVideo, noClips, unavailable, photosDenied };
        explicit ExportError(Kind kind, QString underlying = {});
        Kind kind() const noexcept { return m_kind; }
        static QString sentence(Kind kind);

    private:
        Kind m_kind;
    };

    // Output times are on this many units per second.
    static constexpr int kTimeScale = 60000;

    // Places each range with end > start after the previous one and writes the
    // movie to `to`, or when absent to the system temporary folder as
    // "KavroVrel-<UUID>.mp4". Returns the path written. The first video track
    // and the first audio track (if any) of the source are used; the display
    // matrix and the colour description of the source carry over.
    //
    // The movie is rendered under a hidden staging name (stagingPrefix) in the
    // output's folder and renamed to `to` only once it is complete and reads
    // back as a movie, never over an existing file: a process killed while
    // rendering leaves no broken movie under a final name, only a staging file
    // that removeStaleStaging sweeps. On every failure and on cancellation
    // nothing is left at the output path or under the staging name. Throws
    // ExportError, CancellationError, FileError (`to` taken meanwhile) or
    // MediaProbeError (a source that cannot be read). The work runs on a
    // worker thread.
    static QCoro::Task<QString> export_(QString source, QList<ClipRange> clips,
                                        std::optional<QString> to = std::nullopt,
                                        CancellationToken cancel = {});

    // The same, blocking, on the calling thread.
    static QString exportBlocking(const QString& source, const QList<ClipRange>& clips,
                                  const std::optional<QString>& to, const CancellationToken& cancel);

    // What names a render in progress: ".kavro-render-<UUID>.mp4".
    static inline const QString stagingPrefix = QStringLiteral(".kavro-render-");

    // Removes the staging files a killed render left directly inside
    // `folder`: regular files named with stagingPrefix that no render of this
    // process is writing. Symbolic links and anything else stay; failures are
    // ignored (a leftover only wastes space). Returns the paths removed.
    // Blocking.
    static QStringList removeStaleStaging(const QString& folder);

    // Saves a finished movie to "Photos", which here is the user's Videos
    // folder (standardFolder(StandardFolder::videos)), with the verified copy
    // of a chosen folder (KavroExportDestinationStore::copyExport): a movie
    // already there under its name is not copied again, and a name taken by
    // another file gets the next number. `sha256` is the movie's digest when
    // the caller has it; otherwise it is computed. Throws ExportError
    // (photosDenied) when the Videos folder cannot be created or written,
    // else the copy's error. The movie stays where it is. The Videos folder
    // may be on a share (a network home) that stops answering: the work runs
    // as a call into a user's folder (runInUserFolder), on a thread of its
    // own, given up on `cancellation` or after `stallLimit` without progress
    // (FolderNotAnsweringError). `named`, when given, hears the saved path on
    // the call's thread as soon as the copy has its name (copyExport).
    static QCoro::Task<void> saveToPhotos(QString movie, QString sha256 = {}, CancellationToken cancellation = {},
                                          std::chrono::milliseconds stallLimit = kUserFolderStallLimit,
                                          std::function<void(const QString&)> named = {});
};

} // namespace kavro
