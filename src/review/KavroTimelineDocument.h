#pragma once

#include "autoedit/PhoneSilenceAnalysis.h"
#include "base/Error.h"
#include "model/PhoneAutoEditWord.h"
#include "projects/ReviewClip.h"
#include "review/KavroClipTrimming.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// The validated, ordered sections of one source recording that the review
// works on. A document only comes out of its builder, so one that exists
// covers the whole source with consecutive sections; every edit builds a new
// document through the same builder. Documents are immutable values: the word
// lists they hold are implicitly shared, so the whole documents an undo
// history keeps cost little more than their sections.
class KavroTimelineDocument {
public:
    struct Section {
        qint64 id = 0;
        double start = 0;
        double end = 0;
        bool keep = false;

        friend bool operator==(const Section&, const Section&) = default;
    };

    struct Annotation {
        QString transcript;
        QString reason;
        std::optional<double> originalStart;
        std::optional<QString> flag;
        std::optional<QList<PhoneAutoEditWord>> words;

        friend bool operator==(const Annotation&, const Annotation&) = default;
    };

    struct Transaction;

    class ValidationError : public Error {
    public:
        enum class Kind {
            duplicateSectionID,
            invalidSection,
            sectionBeyondSource,
            overlappingSections,
            missingSection,
            invalidSourceDuration,
            invalidBoundaryEdit,
        };

        static ValidationError duplicateSectionID(qint64 id);
        static ValidationError invalidSection(qint64 id);
        static ValidationError sectionBeyondSource(qint64 id);
        static ValidationError overlappingSections(qint64 first, qint64 second);
        static ValidationError missingSection(qint64 id);
        static ValidationError invalidSourceDuration();
        static ValidationError invalidBoundaryEdit();

        Kind kind() const noexcept { return m_kind; }
        // The ids the sentence names (the second only for overlapping sections).
        std::optional<qint64> firstID() const noexcept { return m_first; }
        std::optional<qint64> secondID() const noexcept { return m_second; }

        // The same case with the same ids.
        friend bool operator==(const ValidationError& a, const ValidationError& b)
        {
            return a.m_kind == b.m_kind && a.m_first == b.m_first && a.m_second == b.m_second;
        }

    private:
        ValidationError(Kind kind, QString sentence, std::optional<qint64> first = std::nullopt,
                        std::optional<qint64> second = std::nullopt);

        Kind m_kind;
        std::optional<qint64> m_first;
        std::optional<qint64> m_second;
    };

    // The reason of a section the builder adds to fill the source.
    static inline const QString fillerReason = QStringLiteral("Removed source interval");

    // Validates the clips and fills the gaps between them with removed
    // sections. A last clip may overrun the source by up to a frame (plus a
    // microsecond) and is cut back to it. Throws ValidationError.
    static KavroTimelineDocument build(const QList<ReviewClip>& clips, const std::optional<QString>& sourceIdentity,
                                       const std::optional<QList<PhoneAutoEditWord>>& sourceWords,
                                       double sourceDuration, double frameDuration);

    double sourceDuration() const { return m_sourceDuration; }
    double frameDuration() const { return m_frameDuration; }
    const std::optional<QString>& sourceIdentity() const { return m_sourceIdentity; }
    const std::optional<QList<PhoneAutoEditWord>>& sourceWords() const { return m_sourceWords; }
    const QList<Section>& sections() const { return m_sections; }
    const QHash<qint64, Annotation>& annotations() const { return m_annotations; }

    // The sections as review clips, in section order.
    QList<ReviewClip> clips() const;
    // The kept sections' ranges, in section order.
    QList<KavroClipTrimming::SecondsRange> keptRanges() const;

    // Keeps or cuts one section. Throws ValidationError (missingSection).
    KavroTimelineDocument setKeep(qint64 id, bool keep) const;

    // Moves one boundary of one section (clamped into its allowed range). With
    // `labelsWords` the sections' words are relabelled by time afterwards;
    // without, sections the move created get an empty transcript and the
    // others keep their annotations. Throws ValidationError (missingSection,
    // invalidBoundaryEdit, or a builder error).
    Transaction moveBoundary(qint64 id, KavroClipTrimming::Boundary boundary,
                             const std::optional<PhoneSilenceAnalysis>& analysis, bool labelsWords,
                             double requestedTime) const;

    // The section id rule: see KavroClipTrimming::nextFreeID.
    static qint64 nextSectionID(QSet<qint64>& ids);

    friend bool operator==(const KavroTimelineDocument&, const KavroTimelineDocument&) = default;

private:
    KavroTimelineDocument() = default;

    double m_sourceDuration = 0;
    double m_frameDuration = KavroClipTrimming::defaultFrameDuration;
    std::optional<QString> m_sourceIdentity;
    std::optional<QList<PhoneAutoEditWord>> m_sourceWords;
    QList<Section> m_sections;
    QHash<qint64, Annotation> m_annotations;
};

// A document after one boundary move and the change that describes it.
struct KavroTimelineDocument::Transaction {
    KavroTimelineDocument document;
    KavroClipTrimming::Change change;

    friend bool operator==(const Transaction&, const Transaction&) = default;
};

} // namespace kavro
