#pragma once

#include "autoedit/KavroTranscriptLabels.h"
#include "autoedit/PhoneSilenceAnalysis.h"
#include "review/KavroCutPlayback.h"
#include "review/KavroTimelineDocument.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointF>
#include <QtCore/QSizeF>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// What the review panel shows of the words at the playhead and of a chosen
// section: values only, the widgets paint them. Main thread, like the panel.

// The analysis a transcript cache was built with. The frame rate is kept as
// its bit pattern, so 0 and -0 (or two NaNs with different payloads) differ.
struct KavroReviewAnalysisKey {
    bool available = false;
    quint64 fpsBits = 0;
    std::optional<QList<float>> levels;

    static KavroReviewAnalysisKey of(const std::optional<PhoneSilenceAnalysis>& analysis);
    friend bool operator==(const KavroReviewAnalysisKey&, const KavroReviewAnalysisKey&) = default;
};

// Every token of one document grouped by section, built once per distinct
// document and analysis; each render only looks them up.
struct KavroReviewTranscriptCache {
    using Token = KavroTimedTranscript::Token;

    KavroTimelineDocument document;
    KavroReviewAnalysisKey analysisKey;
    QHash<qint64, QList<Token>> tokensBySection;
    QHash<qint64, QString> noticesBySection;   // at most one timing notice per section

    static KavroReviewTranscriptCache build(const KavroTimelineDocument& document,
                                            const std::optional<PhoneSilenceAnalysis>& analysis);

    // Rebuilds `cache` unless it was built from an equal document with an
    // equal analysis key; says whether it rebuilt.
    static bool refresh(std::optional<KavroReviewTranscriptCache>& cache, const KavroTimelineDocument& document,
                        const std::optional<PhoneSilenceAnalysis>& analysis);
};

// The words of one section against the playback's source time.
struct KavroTranscriptPhrase {
    using Token = KavroTimedTranscript::Token;

    QList<Token> tokens;       // in time order
    double sourceTime = 0;
    bool canHighlight = false; // the section plays in the current mode
    QString fallback;          // shown without tokens; may be empty
    bool followsSource = false;

    // The latest token in order whose span holds the source time; none when
    // highlighting is off or no token with usable timing qualifies.
    std::optional<Token::ID> currentTokenID() const;

    // The text shown without tokens, and the phrase read as one element.
    QString emptyText() const;
    QString accessibilityLabel() const;

    // One word: lit (primary colour) unless highlighting is off or the word
    // was already spoken; the share of it filled behind the text (0...1) and
    // the fill's opacity.
    bool isLit(const Token& token) const;
    double progress(const Token& token) const;
    double fillOpacity(const Token& token) const;
};

// The wrapping layout of the phrase's words.
struct KavroTranscriptWordFlow {
    double spacing = 3;

    struct Arrangement {
        QList<QPointF> origins;
        QList<double> proposedWidths;
        QSizeF size;
    };

    // Words keep their order and natural sizes; a row's first word is never
    // moved, so a word wider than `width` sits alone and is offered `width`.
    // The width used is `width` (at least 1); the size reports it.
    Arrangement arrange(const QList<QSizeF>& wordSizes, double width) const;
};

namespace KavroReviewTranscript {

inline const QString noTranscriptText = QStringLiteral("No transcript at this source time.");
inline const QString excludedHint = QStringLiteral("This section is excluded from the selected cut.");

// The section whose [start, end) holds the time; the source's end belongs to
// the last section; none for any other time, NaN included.
std::optional<KavroTimelineDocument::Section> sectionAtPlayhead(const KavroTimelineDocument& document,
                                                                 double sourceTime);

struct WordTimingLabel {
    QString text;
    bool warning = false;   // orange; otherwise the secondary colour
    QString hint;           // the section's timing notice, or empty
};
WordTimingLabel wordTimingLabel(const std::optional<KavroReviewTranscriptCache>& cache, qint64 sectionID);

// The live transcript card's content: without a section at the playhead,
// only the "no transcript" text.
struct LiveTranscript {
    std::optional<KavroTimelineDocument::Section> section;
    std::optional<WordTimingLabel> label;
    KavroTranscriptPhrase phrase;
    QString hint;           // the excluded-section hint, or empty
};
LiveTranscript liveTranscript(const KavroTimelineDocument& document,
                              const std::optional<KavroReviewTranscriptCache>& cache, double sourceTime,
                              KavroCutPlayback::Mode mode);

// The section details' transcript block: the label, then a phrase that does
// not follow the playhead.
struct SectionTranscript {
    WordTimingLabel label;
    KavroTranscriptPhrase phrase;
    QString hint;
};
SectionTranscript sectionTranscript(const KavroTimelineDocument& document,
                                    const std::optional<KavroReviewTranscriptCache>& cache, qint64 sectionID,
                                    const QString& fallback, double sourceTime, KavroCutPlayback::Mode mode);

} // namespace KavroReviewTranscript

} // namespace kavro
