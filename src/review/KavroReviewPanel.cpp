/*
 * Layout and labelling rules of the review panel that need no widget. They size the cards from the
 * height available and convert and name the zoom. They look up the selected section, its number
 * and its neighbours by id, taking the first clip with a given id. They also decide what the
 * section details may offer for nudging or restoring a boundary. Boundary limits come from
 * KavroClipTrimming::allowedRange with the document's source and frame durations, and they are
 * compared with a small tolerance.
 */
#include "review/KavroReviewPanel.h"

#include "model/DurationLabels.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace KavroReviewPanel {

bool isCompact(double width)
{
    return width < compactBelowWidth;
}

double headerSpacing(bool compact)
{
    return compact ? 4 : 8;
}

double transcriptCardHeight(double height, bool compact)
{
    const double available = height - 112;
    // A NaN height or any height up to 112 gives 0. A height of 150 gives 38; a height of 300
    // gives 188, which is capped to 80 (72 when compact).
    if (!(available > 0))
        return 0;
    return std::min(available, compact ? 72.0 : 80.0);
}

double detailsCardHeight(double height, bool compact)
{
    const double available = height - 60;
    if (!(available >= 0))
        return 0;
    // For height 360, 300 less min(144, 100) gives 200, which is capped to 184 when compact. For
    // height 160, 100 less 48 gives 52.
    return std::min(std::max(available - std::min(0.48 * available, 100.0), 0.0), compact ? 184.0 : 218.0);
}

double pixelsPerSecond(double zoomExponent)
{
    // An exponent of 2 gives 4 pixels per second, and the initial exponent gives about 80.
    return std::exp2(zoomExponent);
}

QString zoomLabel(double zoomExponent)
{
    const double perSecond = pixelsPerSecond(zoomExponent);
    if (perSecond < 24)
        return QStringLiteral("Overview");
    if (perSecond < 60)
        return QStringLiteral("Clips");
    return QStringLiteral("Detail");
}

std::optional<ReviewClip> selectedSection(const QList<ReviewClip>& clips, const std::optional<qint64>& selectedID)
{
    if (!selectedID)
        return std::nullopt;
    const auto found = std::find_if(clips.cbegin(), clips.cend(),
                                    [id = *selectedID](const ReviewClip& clip) { return clip.id == id; });
    if (found == clips.cend())
        return std::nullopt;
    return *found;
}

qint64 sectionNumber(const QList<ReviewClip>& clips, qint64 id)
{
    const auto found =
        std::find_if(clips.cbegin(), clips.cend(), [id](const ReviewClip& clip) { return clip.id == id; });
    // A missing id reads as section 1, the same number as the first section.
    return found == clips.cend() ? 1 : qint64(found - clips.cbegin()) + 1;
}

QString sectionMenuTitle(const ReviewClip& clip, qint64 number)
{
    return QStringLiteral("Section %1 · %2 · %3")
        .arg(number)
        .arg(clip.keep ? QStringLiteral("Keep") : QStringLiteral("Cut"))
        .arg(formatMinutesSecondsMillis(clip.start));
}

std::optional<ReviewClip> neighbour(const QList<ReviewClip>& clips, qint64 id, int offset)
{
    const auto found =
        std::find_if(clips.cbegin(), clips.cend(), [id](const ReviewClip& clip) { return clip.id == id; });
    if (found == clips.cend())
        return std::nullopt;
    const qsizetype position = (found - clips.cbegin()) + offset;
    // An offset that runs past either end gives no neighbour, so there is no wrap-around.
    if (position < 0 || position >= clips.size())
        return std::nullopt;
    return clips.at(position);
}

} // namespace KavroReviewPanel

namespace KavroSectionDetails {

QString boundaryName(Boundary boundary)
{
    return boundary == Boundary::start ? QStringLiteral("Start") : QStringLiteral("End");
}

double boundaryTime(const ReviewClip& section, Boundary boundary)
{
    return boundary == Boundary::start ? section.start : section.end;
}

std::optional<KavroClipTrimming::SecondsRange> allowedRange(const KavroTimelineDocument& document,
                                                            const QList<ReviewClip>& clips,
                                                            const ReviewClip& section, Boundary boundary)
{
    return KavroClipTrimming::allowedRange(section.id, boundary, clips, document.sourceDuration(),
                                           document.frameDuration());
}

bool canNudgeBoundary(const KavroTimelineDocument& document, const QList<ReviewClip>& clips,
                      const ReviewClip& section, Boundary boundary, int step)
{
    const auto range = allowedRange(document, clips, section, boundary);
    if (!range)
        return false;
    const double time = boundaryTime(section, boundary);
    // Only a negative step tests the lower limit; a step of 0 is treated as later. With lower 1.0
    // and a start at 1.0, nudging earlier is refused.
    return step < 0 ? time > range->lower + tolerance : time < range->upper - tolerance;
}

double nudgeTarget(const KavroTimelineDocument& document, const ReviewClip& section, Boundary boundary, int step)
{
    // With a frame duration of 0.04, a start of 2.0 and step −1 ask for 1.96.
    return boundaryTime(section, boundary) + step * document.frameDuration();
}

std::optional<QString> restoreTitle(const KavroTimelineDocument& document, const QList<ReviewClip>& clips,
                                    const ReviewClip& section)
{
    if (!section.originalStart)
        return std::nullopt;
    const auto range = allowedRange(document, clips, section, Boundary::start);
    if (!range)
        return std::nullopt;
    const double original = *section.originalStart;
    // The start must lie more than the tolerance above both the recorded beginning and the lowest
    // allowed start; otherwise there is nothing to restore.
    if (!(section.start - tolerance > std::max(original, range->lower)))
        return std::nullopt;
    // Example: original 1.0, allowed lower 1.5 and start 3.0 give "Restore available beginning",
    // since only 1.5 can be reached.
    return range->lower > original + tolerance ? QStringLiteral("Restore available beginning")
                                               : QStringLiteral("Restore beginning");
}

QString keepAccessibleName(qint64 number)
{
    return QStringLiteral("Keep section %1").arg(number);
}

QString showAccessibleName(qint64 number, Boundary boundary, double time)
{
    return QStringLiteral("Show section %1 %2 at %3")
        .arg(number)
        .arg(boundaryName(boundary).toLower(), formatMinutesSecondsMillis(time));
}

QString nudgeAccessibleName(Boundary boundary, int step)
{
    return QStringLiteral("Move %1 one frame %2")
        .arg(boundaryName(boundary).toLower(), step < 0 ? QStringLiteral("earlier") : QStringLiteral("later"));
}

} // namespace KavroSectionDetails

} // namespace kavro
