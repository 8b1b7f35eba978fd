#pragma once

// Preparation of the cut preview: opens the project's original and answers
// what the player plays, the file itself for the original, or the kept
// sections laid end to end with the cut timeline for the polished cut.

#include "base/CancellationToken.h"
#include "base/Error.h"
#include "review/KavroCutPlayback.h"

namespace kavro {

namespace KavroCutComposition {

class PlaybackError : public Error {
public:
    enum class Kind { unreadable, noVideo, noSections, missingVideo };

    explicit PlaybackError(Kind kind, QString underlying = {});

    Kind kind() const noexcept { return m_kind; }
    static QString text(Kind kind);

private:
    Kind m_kind;
};

// Blocking: run it on a worker (it is the cut playback's Prepare). Reads the
// owner's source, the clips and the mode of the request; never changes the
// file or the clips. Throws PlaybackError, KavroCutTimeline::MappingError, or
// CancellationError when `cancellation` is cancelled at one of its checks
// (also while the file is being opened).
KavroCutPreparedPlayback prepare(const KavroCutPlayback::Request& request, const CancellationToken& cancellation);

} // namespace KavroCutComposition

} // namespace kavro
