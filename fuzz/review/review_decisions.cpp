// Feeds arbitrary bytes to the reading of a project's saved review decisions
// (a file in the project folder that anything may have written). Reading
// either fails with a DecodingError or gives decisions that survive a round
// trip through their stored form. The decisions are then laid over
// themselves as a plan and recorded one by one: the merged list must hold
// valid sections in timeline order with distinct ids, and building a cut
// timeline or a document from it fails only with their own errors.
#include "review/KavroCutTimeline.h"
#include "review/KavroReviewDecisions.h"
#include "review/KavroTimelineDocument.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>

#include <cmath>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    KavroReviewDecisions decisions;
    try {
        decisions = KavroReviewDecisions::decode(bytes);
    } catch (const DecodingError&) {
        return 0;
    }
    if (KavroReviewDecisions::decode(JsonWriter::encode(decisions)) != decisions)
        std::abort();

    const QList<ReviewClip> merged = KavroReviewDecisions::apply(decisions.clips, std::nullopt, decisions.clips);
    QSet<qint64> ids;
    for (qsizetype i = 0; i < merged.size(); ++i) {
        const ReviewClip& clip = merged.at(i);
        if (!std::isfinite(clip.start) || !std::isfinite(clip.end) || clip.start < 0 || !(clip.end > clip.start))
            std::abort();
        if (i > 0 && merged.at(i - 1).start > clip.start)
            std::abort();
        if (ids.contains(clip.id))
            std::abort();
        ids.insert(clip.id);
    }

    KavroReviewDecisions recorded;
    for (const ReviewClip& clip : std::as_const(decisions.clips))
        recorded.record(clip);
    for (const ReviewClip& clip : std::as_const(recorded.clips)) {
        if (!(clip.end > clip.start))
            std::abort();
    }

    try {
        KavroCutTimeline timeline(merged, 1000);
        if (timeline.cutPosition(500) && !timeline.sourcePosition(0))
            std::abort();
    } catch (const KavroCutTimeline::MappingError&) {
    }
    try {
        KavroTimelineDocument::build(merged, std::nullopt, std::nullopt, 1000, 1.0 / 30);
    } catch (const KavroTimelineDocument::ValidationError&) {
    }
    return 0;
}
