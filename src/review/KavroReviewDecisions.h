#pragma once

#include "autoedit/PhoneSilenceAnalysis.h"
#include "base/Json.h"
#include "projects/ReviewClip.h"
#include "review/KavroClipTrimming.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// The review choices made by hand (keep, cut, boundary moves) as review
// clips, in the order they were recorded. They survive a new auto edit:
// `apply` lays them over the fresh plan, the saved choice winning inside its
// span. Saved per project as {"clips": [...]}. A plain value.
struct KavroReviewDecisions {
    QList<ReviewClip> clips;

    static inline const QString removedBeforeReason = QStringLiteral("Removed before your saved section");
    static inline const QString savedChoiceReason = QStringLiteral("Your saved review choice");

    // The largest stored form read, and the most clips in it: a damaged or
    // hostile file cannot exhaust memory.
    static constexpr qsizetype maximumBytes = 16 * 1024 * 1024;
    static constexpr qsizetype maximumClips = 100000;

    // "clips" is required; a clip that does not decode fails the whole read.
    static KavroReviewDecisions fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;
    // The stored form; throws DecodingError (also above maximumBytes).
    static KavroReviewDecisions decode(QByteArrayView bytes);

    // The planned clips with the saved choices laid over them, ready for the
    // timeline document's builder; relabelled by time when the plan has words.
    static QList<ReviewClip> apply(const QList<ReviewClip>& planned, const std::optional<PhoneSilenceAnalysis>& analysis,
                                   const QList<ReviewClip>& saved);

    // A keep or cut choice: the clip replaces what was saved over its span.
    void record(const ReviewClip& clip);
    // A boundary move: the sections of the affected range replace what was
    // saved there. An unmoved boundary records nothing.
    void recordTrim(const KavroClipTrimming::Change& change);
    // Every saved clip replaced by its pieces outside lower...upper.
    void clearRange(double lower, double upper);
    // The pieces of `clip` outside lower...upper; new ids come from `ids`.
    static QList<ReviewClip> piecesOutside(const ReviewClip& clip, QSet<qint64>& ids, double lower, double upper);

    friend bool operator==(const KavroReviewDecisions&, const KavroReviewDecisions&) = default;
};

} // namespace kavro
