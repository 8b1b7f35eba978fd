#pragma once

// The review panel's rules that need no widget: how it shares its height,
// when it is compact, what the zoom reads, which section is selected and how
// it is numbered, and what the section details may ask of the editor. Values
// in, values out.

#include "projects/ReviewClip.h"
#include "review/KavroClipTrimming.h"
#include "review/KavroTimelineDocument.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

namespace KavroReviewPanel {

constexpr double compactBelowWidth = 420;
constexpr double spacing = 8;
// The zoom is the base-2 logarithm of pixels per second: 4 to 240, starting at 80.
constexpr double minimumZoomExponent = 2;
constexpr double maximumZoomExponent = 7.906890595608519;
constexpr double initialZoomExponent = 6.321928094887363;

bool isCompact(double width);
double headerSpacing(bool compact);
// The live transcript card: what is left above 112 points, at most 72
// (compact) or 80.
double transcriptCardHeight(double height, bool compact);
// The details card: the height above 60 points less its 48 % (at most 100),
// at most 184 (compact) or 218; never negative.
double detailsCardHeight(double height, bool compact);

double pixelsPerSecond(double zoomExponent);
// "Overview" below 24 pixels per second, "Clips" below 60, "Detail" from 60.
QString zoomLabel(double zoomExponent);

// The first clip of the document with `selectedID`.
std::optional<ReviewClip> selectedSection(const QList<ReviewClip>& clips, const std::optional<qint64>& selectedID);
// The 1-based position of the first clip with `id`; 1 when none has it.
qint64 sectionNumber(const QList<ReviewClip>& clips, qint64 id);
// "Section 3 · Keep · 0:12.480"
QString sectionMenuTitle(const ReviewClip& clip, qint64 number);
// The clip `offset` places after the first clip with `id` (kept or cut alike).
std::optional<ReviewClip> neighbour(const QList<ReviewClip>& clips, qint64 id, int offset);

} // namespace KavroReviewPanel

namespace KavroSectionDetails {

using Boundary = KavroClipTrimming::Boundary;

// Every comparison of boundary times allows this much.
constexpr double tolerance = 1e-7;

QString boundaryName(Boundary boundary);   // "Start", "End"
double boundaryTime(const ReviewClip& section, Boundary boundary);
std::optional<KavroClipTrimming::SecondsRange> allowedRange(const KavroTimelineDocument& document,
                                                            const QList<ReviewClip>& clips,
                                                            const ReviewClip& section, Boundary boundary);

// Whether one frame earlier (step −1) or later (+1) stays inside the allowed range.
bool canNudgeBoundary(const KavroTimelineDocument& document, const QList<ReviewClip>& clips,
                      const ReviewClip& section, Boundary boundary, int step);
// The time the editor is asked for: the boundary time plus one frame per
// step. Not clamped: the editor moves the boundary through the document.
double nudgeTarget(const KavroTimelineDocument& document, const ReviewClip& section, Boundary boundary, int step);

// The restore button's title, or none when there is no beginning to restore:
// "Restore beginning", or "Restore available beginning" when the recorded
// beginning lies below the earliest start the allowed range gives.
std::optional<QString> restoreTitle(const KavroTimelineDocument& document, const QList<ReviewClip>& clips,
                                    const ReviewClip& section);

// Accessibility texts.
QString keepAccessibleName(qint64 number);
QString showAccessibleName(qint64 number, Boundary boundary, double time);
QString nudgeAccessibleName(Boundary boundary, int step);

} // namespace KavroSectionDetails

} // namespace kavro
