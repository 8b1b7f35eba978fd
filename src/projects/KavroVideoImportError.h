#pragma once

#include "base/Error.h"
#include "projects/ProjectStore.h"

namespace kavro {

// Why a chosen movie cannot become a project's original. The chosen file is
// only ever read, so the sentence can promise it is unchanged.
class ProjectStore::VideoImportError : public Error {
public:
    enum class Kind {
        invalidVideo, // not a file, not playable, no video track, or no positive finite duration
    };

    explicit VideoImportError(Kind kind = Kind::invalidVideo);

    Kind kind() const noexcept { return m_kind; }
    static QString text(Kind kind);

private:
    Kind m_kind;
};

// The extension the staged copy of a chosen movie gets: the source's own,
// lowercased, when it is one the attachment keeps as is ("mov", "mp4",
// "m4v"); "mov" otherwise.
QString videoImportCopyExtension(const QString& sourcePath);

// "The folder “<name>” holding “clip.mov” stopped answering …": a read of the
// chosen movie made no progress for the store's limit, or an earlier read
// there is still stuck.
QString videoImportNotAnsweringSentence(const QString& sourcePath);

} // namespace kavro
