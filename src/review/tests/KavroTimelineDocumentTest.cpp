/*
 * Checks how KavroTimelineDocument turns review clips into a sorted, gap-free tiling of the
 * source, and how its edits keep that tiling. The build helper fixes the source identity,
 * failureOf turns a thrown ValidationError into a value, and rowsOf flattens a document's clips
 * into Row values for comparison. The builder cases cover sorting, clamping, filler sections and
 * the frame-duration fallback, and the error cases pin which fault wins when several are present.
 * Later tests cover the clip round trip, the source word list, setKeep and moveBoundary
 * transactions, and a seeded random walk of edits checked against the tiling rules after every
 * step.
 */
#include "autoedit/KavroTranscriptLabels.h"
#include "review/KavroTimelineDocument.h"
#include "review/tests/ReviewTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace kavro {
namespace {

using reviewtest::clip;
using reviewtest::Row;
using reviewtest::rowsOf;
using Kind = KavroTimelineDocument::ValidationError::Kind;
using Error = KavroTimelineDocument::ValidationError;
using KavroClipTrimming::Boundary;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// One frame at 30 per second, about 0.0333 s. The builder falls back to it when given an unusable
// frame duration, and a last clip may overrun the source by less than this.
constexpr double frame = 1.0 / 30;
// The largest qint64 id, used to show that filler ids do not overflow past it.
constexpr qint64 largestID = std::numeric_limits<qint64>::max();

// Every document here is built with the identity source-1, which the Builder test reads back.
// Words stay absent unless a test passes its own list.
KavroTimelineDocument build(const QList<ReviewClip>& clips, double duration, double frameDuration = frame,
                            const std::optional<QList<PhoneAutoEditWord>>& words = std::nullopt)
{
    return KavroTimelineDocument::build(clips, QStringLiteral("source-1"), words, duration, frameDuration);
}

// Runs the action and returns the ValidationError it throws, or nothing when it returns normally.
// Exceptions of any other type are not caught and fail the test.
std::optional<Error> failureOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// Flattens a document through its clips, so fillers appear as rows among the given clips in source
// order.
QList<Row> rowsOf(const KavroTimelineDocument& document)
{
    return rowsOf(document.clips());
}

// The reason text a filler section carries; a Row that lists it marks a gap the builder filled.
const QString filler = KavroTimelineDocument::fillerReason;

TEST(KavroTimelineDocument, Builder)
{
    struct Case {
        const char* name;
        QList<ReviewClip> clips;
        double duration;
        double frameDuration;
        QList<Row> rows;
    };
    // Rows read id, start, end, keep and an optional reason. In the id case the given ids are 3
    // and 7, so the gaps [0, 1), [2, 4) and [5, 10) take 8, 9 and 10 in source order. With the
    // largest qint64 taken the next id wraps, and since 1 is in use the single filler gets 2. A
    // last clip ending at 10.0333 is under a frame past 10, so it is clamped to 10.
    const Case cases[] = {
        { "an empty list", {}, 10, frame, { { 1, 0, 10, false, filler } } },
        { "a last clip overrunning by less than a frame is clamped", { clip(1, 0, 10.0333, true) }, 10, frame,
          { { 1, 0, 10, true } } },
        { "touching clips get no filler", { clip(1, 0, 5, true), clip(2, 5, 10, false) }, 10, frame,
          { { 1, 0, 5, true }, { 2, 5, 10, false } } },
        { "a gap of a microsecond gets a filler", { clip(1, 0, 5, true), clip(2, 5.000001, 10, false) }, 10, frame,
          { { 1, 0, 5, true }, { 3, 5, 5.000001, false, filler }, { 2, 5.000001, 10, false } } },
        { "fillers take ids past the largest, in source order", { clip(7, 4, 5, true), clip(3, 1, 2, true) }, 10,
          frame,
          { { 8, 0, 1, false, filler }, { 3, 1, 2, true }, { 9, 2, 4, false, filler }, { 7, 4, 5, true },
            { 10, 5, 10, false, filler } } },
        { "the largest id wraps fillers to 1", { clip(largestID, 1, 2, true), clip(1, 2, 3, true) }, 3, frame,
          { { 2, 0, 1, false, filler }, { largestID, 1, 2, true }, { 1, 2, 3, true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case also checks that the identity passes through and that every section has an
        // annotations entry.
        const KavroTimelineDocument document = build(c.clips, c.duration, c.frameDuration);
        EXPECT_EQ(rowsOf(document), c.rows);
        EXPECT_EQ(document.sourceIdentity(), QStringLiteral("source-1"));
        for (const KavroTimelineDocument::Section& section : document.sections())
            EXPECT_TRUE(document.annotations().contains(section.id));
    }

    // Zero, negative, non-finite and 1.5 s frame durations all fall back to frame, while 1.0 and
    // 0.04 are kept as given.
    for (const double frameDuration : { 0.0, 1.5, -1.0, nan, infinity })
        EXPECT_EQ(build({}, 10, frameDuration).frameDuration(), frame) << frameDuration;
    EXPECT_EQ(build({}, 10, 1.0).frameDuration(), 1.0);
    EXPECT_EQ(build({}, 10, 0.04).frameDuration(), 0.04);
}

TEST(KavroTimelineDocument, BuilderErrors)
{
    struct Case {
        const char* name;
        QList<ReviewClip> clips;
        double duration;
        Error error;
        const char* sentence;
    };
    // The cases fix the order of checks. The duration is tested before any clip, even one with a
    // NaN start. Clips are then walked in input order, and a duplicate id is reported before that
    // clip's bad times. A start at or past the duration is invalid. Only the last clip may
    // overrun, and only by under a frame: 0.04 s is too much, and an overrun of 0.01 s by a clip
    // that is not last is reported as beyond the source. Overlaps name the lower id first, as in 5
    // and 9.
    const Case cases[] = {
        { "duration 0 before any clip", { clip(1, nan, 1, true) }, 0, Error::invalidSourceDuration(),
          "The original video has no valid duration." },
        { "duration negative", {}, -1, Error::invalidSourceDuration(), "The original video has no valid duration." },
        { "duration infinite", {}, infinity, Error::invalidSourceDuration(),
          "The original video has no valid duration." },
        { "duration NaN", {}, nan, Error::invalidSourceDuration(), "The original video has no valid duration." },
        { "an overrun of 0.04 s", { clip(1, 0, 10.04, true) }, 10, Error::sectionBeyondSource(1),
          "Timeline section 1 extends beyond the original video." },
        { "a clip before the last ending past the source", { clip(1, 0, 10.01, true), clip(2, 10.01, 10.02, true) },
          10, Error::invalidSection(2), "Timeline section 2 has invalid source times." },
        { "a clip other than the last overrunning", { clip(1, 0, 9.5, true), clip(2, 9, 10.01, true) }, 10.5,
          Error::overlappingSections(1, 2), "Timeline sections 1 and 2 overlap." },
        { "not the last", { clip(1, 0, 10.01, true), clip(2, 9.9, 9.95, true) }, 10, Error::sectionBeyondSource(1),
          "Timeline section 1 extends beyond the original video." },
        { "a start equal to the duration", { clip(4, 10, 11, true) }, 10, Error::invalidSection(4),
          "Timeline section 4 has invalid source times." },
        { "equal starts, ordered by id", { clip(9, 2, 3, true), clip(5, 2, 4, true) }, 10,
          Error::overlappingSections(5, 9), "Timeline sections 5 and 9 overlap." },
        { "a duplicate id before bad times", { clip(1, 0, 2, true), clip(1, nan, 2, true) }, 10,
          Error::duplicateSectionID(1), "Timeline section 1 has a duplicate identity." },
        { "a negative start", { clip(-3, -1, 2, true) }, 10, Error::invalidSection(-3),
          "Timeline section -3 has invalid source times." },
        { "an infinite end", { clip(2, 1, infinity, true) }, 10, Error::invalidSection(2),
          "Timeline section 2 has invalid source times." },
        { "the first bad clip in input order decides", { clip(7, 5, 4, true), clip(7, 0, 1, true) }, 10,
          Error::invalidSection(7), "Timeline section 7 has invalid source times." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Building inside failureOf lets the loop compare the thrown error both by value and by
        // its message.
        const std::optional<Error> error = failureOf([&] { build(c.clips, c.duration); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error);
        EXPECT_EQ(error->message(), QString::fromUtf8(c.sentence));
    }
    // Errors the builder does not raise still carry messages. Equality takes the id into account,
    // and an overlap keeps its second id.
    EXPECT_EQ(Error::missingSection(12).message(), QStringLiteral("Timeline section 12 is no longer available."));
    EXPECT_EQ(Error::invalidBoundaryEdit().message(),
              QStringLiteral("This boundary cannot be moved without creating an invalid source interval."));
    EXPECT_FALSE(Error::missingSection(12) == Error::missingSection(13));
    EXPECT_EQ(Error::overlappingSections(1, 2).secondID(), 2);
}

TEST(KavroTimelineDocument, ClipsRoundTrip)
{
    const QList<PhoneAutoEditWord> words { { QStringLiteral("hi"), 1, 1.5, 0.9 } };
    ReviewClip trimmed = clip(2, 4, 10.02, true, words, "hi", QStringLiteral("Look."));
    // The round trip must keep originalStart as given; only the end is clamped.
    trimmed.originalStart = 3.5;
    // Out of order, with a gap and a small overrun at the end.
    const QList<ReviewClip> given { trimmed, clip(1, 0, 3, false) };
    const KavroTimelineDocument document = build(given, 10);
    const QList<ReviewClip> clips = document.clips();
    ASSERT_EQ(clips.size(), 3);
    EXPECT_EQ(clips.at(0), given.at(1));
    // The gap [3, 4) between the given clips becomes a filler with id 3, one past the largest
    // given id 2. It is not kept and has no words and the filler reason.
    EXPECT_EQ(clips.at(1), (ReviewClip { 3, 3, 4, {}, false, filler, std::nullopt, std::nullopt, std::nullopt }));
    ReviewClip clamped = trimmed;
    clamped.end = 10;
    // 10.02 is under a frame past the 10 s source, so only the end changes, to 10.
    EXPECT_EQ(clips.at(2), clamped);
    // Building from the document's own clips, filler included, gives an equal document. keptRanges
    // lists only the kept [4, 10), and the source words come from the clip's words because none
    // were passed.
    EXPECT_EQ(build(clips, 10), document);
    EXPECT_EQ(document.keptRanges(), (QList<KavroClipTrimming::SecondsRange> { { 4, 10 } }));
    EXPECT_EQ(document.sourceWords(), words);

    // Documents differ in any field.
    EXPECT_NE(KavroTimelineDocument::build(clips, QStringLiteral("other"), std::nullopt, 10, frame), document);
    // Changing only the source identity, or only the frame duration, yields an unequal document.
    EXPECT_NE(build(clips, 10, 0.04), document);
}

TEST(KavroTimelineDocument, SourceWordsFromTheClips)
{
    // a and aAgain share text and times but not confidence. b and c share a start but differ in
    // end, and broken has a NaN start.
    const PhoneAutoEditWord a { QStringLiteral("a"), 1, 2, 0.9 };
    const PhoneAutoEditWord aAgain { QStringLiteral("a"), 1, 2, 0.5 };
    const PhoneAutoEditWord b { QStringLiteral("b"), 0.5, 3, std::nullopt };
    const PhoneAutoEditWord c { QStringLiteral("c"), 0.5, 1, std::nullopt };
    const PhoneAutoEditWord broken { QStringLiteral("x"), nan, 1, std::nullopt };
    const QList<ReviewClip> clips { clip(1, 0, 2, true, QList<PhoneAutoEditWord> { a, broken, b }),
                                    clip(2, 2, 4, true, QList<PhoneAutoEditWord> { aAgain, c }), clip(3, 4, 5, true) };
    // Without a given list the source words are gathered from the clips. broken is dropped, and
    // aAgain is dropped as a repeat of a, whose first-seen copy stays. The rest are ordered by
    // start and then end, giving c (0.5 to 1), b (0.5 to 3) and a (1 to 2).
    EXPECT_EQ(build(clips, 5).sourceWords(), (QList<PhoneAutoEditWord> { c, b, a }));
    // When no clip carries words the result is absent rather than empty, while an explicitly given
    // empty list is kept as it is.
    EXPECT_EQ(build({ clip(1, 0, 2, true) }, 5).sourceWords(), std::nullopt);
    EXPECT_EQ(build(clips, 5, frame, QList<PhoneAutoEditWord> {}).sourceWords(), QList<PhoneAutoEditWord> {});
}

TEST(KavroTimelineDocument, SetKeepAndSharedWordLists)
{
    const QList<PhoneAutoEditWord> words { { QStringLiteral("hi"), 1, 1.5, 0.9 } };
    const KavroTimelineDocument document =
        build({ clip(1, 0, 5, true, words, "hi"), clip(2, 5, 10, true) }, 10, frame, words);
    // setKeep returns a new document with only section 2's keep flag changed.
    const KavroTimelineDocument cut = document.setKeep(2, false);
    EXPECT_EQ(rowsOf(cut), (QList<Row> { { 1, 0, 5, true }, { 2, 5, 10, false } }));
    // Undo steps hold whole documents; their word lists are one shared list.
    EXPECT_EQ(cut.sourceWords()->constData(), document.sourceWords()->constData());
    // Section 1's annotation words are likewise the same storage in both documents.
    EXPECT_EQ(cut.annotations().value(1).words->constData(), document.annotations().value(1).words->constData());

    const KavroTimelineDocument before = document;
    // An unknown id throws missingSection, and the document still compares equal to the copy taken
    // before the call.
    EXPECT_EQ(failureOf([&] { document.setKeep(99, false); }), Error::missingSection(99));
    EXPECT_EQ(document, before);
}

TEST(KavroTimelineDocument, MoveBoundary)
{
    const PhoneAutoEditWord a { QStringLiteral("alpha"), 1, 1.5, 0.9 };
    const PhoneAutoEditWord b { QStringLiteral("beta"), 6, 6.5, 0.9 };
    const QList<PhoneAutoEditWord> words { a, b };
    const KavroTimelineDocument document =
        build({ clip(1, 0, 5, true, QList<PhoneAutoEditWord> { a }, "alpha"),
                clip(2, 5, 10, true, QList<PhoneAutoEditWord> { b }, "beta") },
              10, frame, words);

    // Relabelled: beta now lies in section 1.
    const KavroTimelineDocument::Transaction labelled = document.moveBoundary(2, Boundary::start, std::nullopt, true, 7);
    // Moving section 2's start from 5 to 7 grows section 1 to [0, 7) with the shared-boundary
    // reason and marks section 2 trimmed. With relabelling on, beta at 6 to 6.5 now lies in
    // section 1, so its transcript becomes alpha beta and section 2's becomes empty.
    EXPECT_EQ(rowsOf(labelled.document), (QList<Row> { { 1, 0, 7, true, KavroClipTrimming::sharedBoundaryReason },
                                                       { 2, 7, 10, true, KavroClipTrimming::trimmedReason } }));
    EXPECT_EQ(labelled.document.clips().at(0).transcript, QStringLiteral("alpha beta"));
    EXPECT_EQ(labelled.document.clips().at(1).transcript, QString());
    // The change records section 2 before and after the move, the full clip list after it, and an
    // affected range of [0, 10) spanning both touched sections.
    EXPECT_EQ(labelled.change.after, labelled.document.clips().at(1));
    EXPECT_EQ(labelled.change.clips, labelled.document.clips());
    EXPECT_EQ(labelled.change.before, document.clips().at(1));
    EXPECT_EQ(labelled.change.affectedRange, (KavroClipTrimming::SecondsRange { 0, 10 }));

    // Without relabelling, sections keep their annotations and a new one has
    // no transcript.
    const KavroTimelineDocument::Transaction preview = document.moveBoundary(2, Boundary::end, std::nullopt, false, 8);
    // Pulling section 2's end back to 8 leaves [8, 10) uncovered. A new unkept section with the
    // next id, 3, fills it and carries the removed-by-trim reason.
    EXPECT_EQ(rowsOf(preview.document), (QList<Row> { { 1, 0, 5, true }, { 2, 5, 8, true },
                                                      { 3, 8, 10, false, KavroClipTrimming::removedByTrimReason } }));
    // With relabelling off, section 2's annotation is unchanged. The new section carries section
    // 2's word list, beta included, even though beta lies outside it, and its transcript is empty.
    EXPECT_EQ(preview.document.annotations().value(2), document.annotations().value(2));
    EXPECT_EQ(preview.document.clips().at(2).transcript, QString());
    EXPECT_EQ(preview.document.clips().at(2).words, QList<PhoneAutoEditWord> { b });

    // The id is checked before the time. An unknown id with a NaN time reports missingSection,
    // while a known id with a NaN time reports invalidBoundaryEdit.
    EXPECT_EQ(failureOf([&] { document.moveBoundary(9, Boundary::end, std::nullopt, true, nan); }),
              Error::missingSection(9));
    EXPECT_EQ(failureOf([&] { document.moveBoundary(1, Boundary::end, std::nullopt, true, nan); }),
              Error::invalidBoundaryEdit());
}

// Random tilings through the builder, keep toggles and boundary moves always
// stay a sorted, gap-free tiling that its own clips rebuild.
TEST(KavroTimelineDocument, EditsKeepTheTiling)
{
    // A fixed seed makes every run draw the same 300 rounds.
    std::mt19937_64 random(20261214);
    const auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    const auto pick = [&](qsizetype count) { return qsizetype(std::uniform_int_distribution<qsizetype>(0, count - 1)(random)); };
    // The pool mixes negative, zero, small and extreme ids, including both qint64 limits, so id
    // handling and filler numbering meet their edge cases.
    const qint64 idPool[] = { -5, 0, 1, 2, 3, 7, 40, largestID - 1, largestID, std::numeric_limits<qint64>::min() };
    for (int round = 0; round < 300; ++round) {
        const double duration = uniform(0.01, 60);
        QList<ReviewClip> clips;
        double at = 0;
        QList<qint64> ids(std::begin(idPool), std::end(idPool));
        std::shuffle(ids.begin(), ids.end(), random);
        // pick(8) is drawn again on each pass, so the loop ends at a random point. Each clip
        // either touches the previous one or leaves a gap of up to duration / 8.
        for (qsizetype i = 0; i < pick(8); ++i) {
            const double start = at + (pick(2) ? 0 : uniform(0, duration / 8));
            const double end = start + uniform(0.001, duration / 4);
            // A clip that would pass the duration ends the list, so the input never overruns and
            // the builder should not throw.
            if (end > duration)
                break;
            // Keep is random, and words are either an empty list or absent.
            clips.append(clip(ids.at(i), start, end, pick(2) == 0,
                              pick(2) ? std::optional(QList<PhoneAutoEditWord> {}) : std::nullopt));
            at = end;
        }
        // Shuffling checks that the builder does not depend on input order.
        std::shuffle(clips.begin(), clips.end(), random);
        // Half the rounds use a frame duration drawn from [-1, 2), which covers both values that
        // are kept and values that fall back.
        KavroTimelineDocument document = build(clips, duration, pick(2) ? frame : uniform(-1, 2));
        for (int step = 0; step < 20; ++step) {
            const auto& sections = document.sections();
            // Each step edits a randomly chosen existing section.
            const qint64 id = sections.at(pick(sections.size())).id;
            try {
                // One step in three toggles keep. The rest move a random boundary to a time
                // between a second before the source and a second after it, so refused moves are
                // frequent.
                if (pick(3) == 0)
                    document = document.setKeep(id, pick(2) == 0);
                else
                    document = document
                                   .moveBoundary(id, pick(2) ? Boundary::start : Boundary::end, std::nullopt,
                                                 pick(2) == 0, uniform(-1, duration + 1))
                                   .document;
            } catch (const Error& error) {
                // Refused moves are allowed; the document stays as it was.
                ASSERT_EQ(error.kind(), Kind::invalidBoundaryEdit);
            }
            // After every step, refused or not, the sections must start at 0 and end at the
            // duration. Each must be non-empty, touch its neighbour and have a unique, annotated
            // id. The document must also rebuild from its own clips into an equal document.
            const auto& after = document.sections();
            ASSERT_FALSE(after.isEmpty());
            EXPECT_EQ(after.first().start, 0);
            EXPECT_EQ(after.last().end, duration);
            QSet<qint64> seen;
            for (qsizetype i = 0; i < after.size(); ++i) {
                EXPECT_LT(after[i].start, after[i].end);
                if (i > 0) {
                    EXPECT_EQ(after[i].start, after[i - 1].end);
                }
                EXPECT_FALSE(seen.contains(after[i].id));
                seen.insert(after[i].id);
                EXPECT_TRUE(document.annotations().contains(after[i].id));
            }
            EXPECT_EQ(KavroTimelineDocument::build(document.clips(), document.sourceIdentity(), document.sourceWords(),
                                                   document.sourceDuration(), document.frameDuration()),
                      document);
        }
    }
}

} // namespace
} // namespace kavro
