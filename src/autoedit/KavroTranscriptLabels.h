#pragma once

#include "autoedit/PhoneAutoEditClip.h"
#include "model/PhoneAutoEditWord.h"
#include "projects/ReviewClip.h"

#include <QtCore/QHashFunctions>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// Gives every section its own words: each recognized word goes to exactly one
// section, after a word stretched over a neighbouring pause is tightened to
// the loud frames of one section (or, when the levels cannot show that, kept
// as it is and its section flagged). Pure functions, callable from any thread.
namespace KavroTranscriptLabels {

// Appended to a section's flag where word timing cannot be trusted.
inline const QString uncertainTimingNotice =
    QStringLiteral("Transcript timing is uncertain here. Check the original audio.");

struct Interval {
    double start = 0;
    double end = 0;
};

struct AssignedWord {
    PhoneAutoEditWord word;
    bool estimated = false;   // the timing is not the recognizer's own reliable timing
};

struct Assignment {
    QList<AssignedWord> labels;
    bool uncertain = false;
};

// Words with finite times, a start not below 0, an end after the start and a
// non-blank text; duplicates (text, start, end) once; sorted by start, then end.
QList<PhoneAutoEditWord> usableWords(const QList<PhoneAutoEditWord>& words);

// Assigns usable words to the intervals (one assignment per interval). With
// `anyOverlap` off a word must lie at least half (or 0.04 s) inside its interval.
QList<Assignment> assign(const QList<PhoneAutoEditWord>& usable, const QList<Interval>& intervals, double fps,
                         const std::optional<QList<float>>& levels, bool anyOverlap);

// Review clips relabelled: transcript, words and the uncertain-timing flag.
// Without source words the clips' own word lists are the source; when no clip
// has one, the clips come back unchanged.
QList<ReviewClip> labelClips(QList<ReviewClip> clips, const std::optional<QList<PhoneAutoEditWord>>& sourceWords,
                             double fps, const std::optional<QList<float>>& levels);

// Planned sections relabelled the same way.
QList<PhoneAutoEditClip> labelPlan(QList<PhoneAutoEditClip> clips, const QList<PhoneAutoEditWord>& sourceWords,
                                   double fps, const std::optional<QList<float>>& levels);

} // namespace KavroTranscriptLabels

// The word tokens of one timeline document, for display.
struct KavroTimedTranscript {
    enum class Timing { recognized, estimated, unavailable };

    struct Token {
        struct ID {
            qint64 sectionID = 0;
            double sourceStart = 0;   // the word's own (projected) times, not clipped to the section
            double sourceEnd = 0;
            QString text;
            friend bool operator==(const ID&, const ID&) = default;
            friend size_t qHash(const ID& id, size_t seed = 0)
            {
                return qHashMulti(seed, id.sectionID, id.sourceStart, id.sourceEnd, id.text);
            }
        };
        enum class Placement { before, inside, after };

        ID id;
        qint64 sectionID = 0;
        QString text;
        double sourceStart = 0;   // clipped to the section
        double sourceEnd = 0;
        Timing timing = Timing::recognized;

        // Where `time` lies against the token; nothing for a non-finite time,
        // an unavailable timing or an empty span.
        std::optional<Placement> placement(double time) const;

        friend bool operator==(const Token&, const Token&) = default;
    };

    // One section of the document as the tokens need it.
    struct Section {
        qint64 id = 0;
        double start = 0;
        double end = 0;
        std::optional<QString> annotationTranscript;   // absent when the section has no annotation
    };

    // The tokens of a document's values, section by section in document order.
    // Without usable source words, each section with a non-blank annotation
    // transcript gets one `unavailable` token spanning it.
    static QList<Token> tokens(const std::optional<QList<PhoneAutoEditWord>>& sourceWords, double sourceDuration,
                               double frameDuration, const QList<Section>& sections, double fps,
                               const std::optional<QList<float>>& levels);

    // Ascending start, equal starts by ascending end; stable, so tokens equal
    // in both keep the order `tokens` gave them.
    static void sortTokens(QList<Token>& tokens);

    // One entry per section id, each group in the order given.
    static QHash<qint64, QList<Token>> groupedBySection(const QList<Token>& tokens);
};

} // namespace kavro
