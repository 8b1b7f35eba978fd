/*
 * Tests KavroReviewDecisions, the store of saved review choices. record() lays one new choice over
 * the saved clips, recordTrim() copies a KavroClipTrimming boundary move, and apply() lays every
 * saved choice over a fresh plan; all of them cut existing clips with piecesOutside-style pieces.
 * apply() is checked on small cases, against the layOneByOne reference on random inputs, and at a
 * scale whose result must still build into a KavroTimelineDocument that tiles the hour. The last
 * test pins the JSON form and the key each decoding error reports.
 */
#include "review/KavroReviewDecisions.h"
#include "review/KavroTimelineDocument.h"
#include "review/tests/ReviewTestSupport.h"

#include <QtCore/QRandomGenerator>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavro {
namespace {

using reviewtest::clip;
using reviewtest::Row;
using reviewtest::rowsOf;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
const QString note = KavroClipTrimming::missingTimingNote;
const QString saved = KavroReviewDecisions::savedChoiceReason;

// The clip keeps start–end, while originalStart marks an earlier beginning, so the span between
// the two is also covered by the choice.
ReviewClip trimmedClip(qint64 id, double originalStart, double start, double end, bool keep)
{
    ReviewClip made = clip(id, start, end, keep);
    made.originalStart = originalStart;
    return made;
}

TEST(KavroReviewDecisions, RecordingChoices)
{
    struct Case {
        const char* name;
        QList<ReviewClip> saved;
        ReviewClip recorded;
        QList<Row> rows;
    };
    // Recording trims saved clips out of the chosen span and appends the choice last: clip 1 (0–3)
    // keeps 0–2 and clip 2 (4–8) keeps 5–8. A saved clip spanning the choice splits, and its later
    // half takes id 2. A saved clip's trimmed beginning 1–2 becomes an explicit removed clip. A
    // recorded choice's own trimmed beginning only clears 1–2 and leaves a gap.
    const Case cases[] = {
        { "a choice over two saved clips", { clip(1, 0, 3, true), clip(2, 4, 8, false) }, clip(7, 2, 5, false),
          { { 1, 0, 2, true }, { 2, 5, 8, false }, { 7, 2, 5, false } } },
        { "a choice inside a saved clip", { clip(1, 1, 9, true) }, clip(7, 3, 4, false),
          { { 1, 1, 3, true }, { 2, 4, 9, true }, { 7, 3, 4, false } } },
        { "a trimmed beginning before the range", { trimmedClip(1, 1, 2, 4, true) }, clip(7, 3, 5, false),
          { { 2, 1, 2, false, KavroReviewDecisions::removedBeforeReason }, { 1, 2, 3, true }, { 7, 3, 5, false } } },
        { "a choice's own trimmed beginning clears it too", { clip(1, 0, 3, true) },
          trimmedClip(7, 1, 2, 5, true), { { 1, 0, 1, true }, { 7, 2, 5, true } } },
        { "an invalid choice changes nothing", { clip(1, 0, 3, true) }, clip(7, 3, 3, false), { { 1, 0, 3, true } } },
        { "a trimmed beginning after the start changes nothing", { clip(1, 0, 3, true) },
          trimmedClip(7, 3, 2, 5, false), { { 1, 0, 3, true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KavroReviewDecisions decisions { c.saved };
        decisions.record(c.recorded);
        EXPECT_EQ(rowsOf(decisions.clips), c.rows);
    }
}

TEST(KavroReviewDecisions, PiecesAndTheirTimingFlag)
{
    const QList<PhoneAutoEditWord> words { { QStringLiteral("so"), 1, 2, 0.9 } };
    struct Case {
        const char* name;
        ReviewClip clip;
        QString transcript;
        std::optional<QString> flag;
    };
    // Pieces of a clip without word timings lose their transcript and carry the missing-timing
    // note, added after a space to another warning and never twice. Any word list, even an empty
    // one, leaves transcript and flag alone.
    const Case cases[] = {
        { "without words", clip(1, 0, 10, true), QString(), note },
        { "with an empty flag", clip(1, 0, 10, true, std::nullopt, "said", QString()), QString(), note },
        { "the note is not doubled", clip(1, 0, 10, true, std::nullopt, "said", note), QString(), note },
        { "another warning gets the note after a space", clip(1, 0, 10, true, std::nullopt, "said", "Look."),
          QString(), QStringLiteral("Look. ") + note },
        { "with words", clip(1, 0, 10, true, words, "so", "Look."), QStringLiteral("so"), QStringLiteral("Look.") },
        { "with an empty word list", clip(1, 0, 10, true, QList<PhoneAutoEditWord> {}, "so"), QStringLiteral("so"),
          std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QSet<qint64> ids { 1 };
        // Cutting 3–4 out of 0–10 leaves two pieces, and the new piece's id, 2, is added to the
        // set passed in.
        const QList<ReviewClip> pieces = KavroReviewDecisions::piecesOutside(c.clip, ids, 3, 4);
        ASSERT_EQ(pieces.size(), 2);
        for (const ReviewClip& piece : pieces) {
            EXPECT_EQ(piece.transcript, c.transcript);
            EXPECT_EQ(piece.flag, c.flag);
            EXPECT_EQ(piece.words, c.clip.words);
        }
        EXPECT_EQ(ids, (QSet<qint64> { 1, 2 }));
    }
    QSet<qint64> ids;
    // A clip with invalid times yields no pieces, and a clip that only touches the range at 3
    // comes back whole.
    EXPECT_TRUE(KavroReviewDecisions::piecesOutside(clip(1, 2, nan, true), ids, 0, 1).isEmpty());
    EXPECT_EQ(KavroReviewDecisions::piecesOutside(clip(1, 2, 3, true), ids, 3, 4), QList { clip(1, 2, 3, true) });
}

TEST(KavroReviewDecisions, RecordingBoundaryMoves)
{
    const QList<ReviewClip> before { clip(1, 0, 5, true), clip(2, 5, 8, true) };
    // Moving clip 1's end from 5 to 3 gives a change whose clips replace the stored ones, so the
    // removed clip 9 at 6–7 is gone.
    const KavroClipTrimming::Change moved = *KavroClipTrimming::apply(1, KavroClipTrimming::Boundary::end, 3, before, 8, 1.0 / 30);
    KavroReviewDecisions decisions { { clip(9, 6, 7, false) } };
    decisions.recordTrim(moved);
    EXPECT_EQ(decisions.clips, moved.clips);

    // Only the affected range is copied; sections reaching out of it are
    // limited like any piece.
    KavroClipTrimming::Change partial = moved;
    // Narrowing the affected range to 1–8 copies only that stretch. Clip 1 is cut to 1–3 and, as a
    // piece without words, gets the missing-timing note.
    partial.affectedRange = { 1, 8 };
    decisions = {};
    decisions.recordTrim(partial);
    EXPECT_EQ(rowsOf(decisions.clips), (QList<Row> { { 1, 1, 3, true, KavroClipTrimming::trimmedReason },
                                                     { 2, 3, 8, true, KavroClipTrimming::sharedBoundaryReason } }));
    EXPECT_EQ(decisions.clips.at(0).flag, note);

    KavroClipTrimming::Change unmoved = moved;
    // A change whose after equals its before records nothing.
    unmoved.after = unmoved.before;
    decisions = { { clip(9, 0, 8, false) } };
    decisions.recordTrim(unmoved);
    EXPECT_EQ(decisions.clips, QList { clip(9, 0, 8, false) });
}

TEST(KavroReviewDecisions, ApplyingSavedChoicesToAPlan)
{
    struct Case {
        const char* name;
        QList<ReviewClip> planned;
        QList<ReviewClip> saved;
        QList<Row> rows;
    };
    // Dropped clips still hold their ids: the empty clip 3 keeps 3 taken, so the second clip 2
    // becomes 4. When the saved id 1 is already in the plan, clip 2's tail gets 3 and the planned
    // clip 1 becomes 4, so the choice keeps its own id. The saved trimmed beginning 4–6 is cleared
    // and left as a gap.
    const Case cases[] = {
        { "no saved clips: sorted, invalid dropped, duplicate ids renumbered",
          { clip(2, 5, 8, true), clip(1, 0, 5, false), clip(3, 4, 4, true), clip(2, 8, 10, true) }, {},
          { { 1, 0, 5, false }, { 2, 5, 8, true }, { 4, 8, 10, true } } },
        { "a saved choice wins inside its span",
          { clip(1, 0, 5, true), clip(2, 5, 10, true) }, { clip(7, 3, 6, false) },
          { { 1, 0, 3, true }, { 7, 3, 6, false, saved }, { 2, 6, 10, true } } },
        { "a plan clip around a saved choice is split with a new id",
          { clip(1, 0, 10, true) }, { clip(7, 3, 6, false) },
          { { 1, 0, 3, true }, { 7, 3, 6, false, saved }, { 8, 6, 10, true } } },
        { "a saved id used by the plan renumbers the planned clip",
          { clip(1, 0, 5, true), clip(2, 5, 10, true) }, { clip(1, 6, 7, false) },
          { { 4, 0, 5, true }, { 2, 5, 6, true }, { 1, 6, 7, false, saved }, { 3, 7, 10, true } } },
        { "a saved trimmed beginning covers its span",
          { clip(1, 0, 5, true), clip(2, 5, 10, true) }, { trimmedClip(7, 4, 6, 8, true) },
          { { 1, 0, 4, true }, { 7, 6, 8, true, saved }, { 2, 8, 10, true } } },
        { "invalid saved clips are ignored",
          { clip(1, 0, 10, true) }, { clip(7, 3, 3, false), trimmedClip(8, 5, 4, 6, false), clip(9, nan, 6, false) },
          { { 1, 0, 10, true } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rowsOf(KavroReviewDecisions::apply(c.planned, std::nullopt, c.saved)), c.rows);
    }

    // A plan with words is relabelled by time afterwards.
    const PhoneAutoEditWord one { QStringLiteral("one"), 1, 1.4, 0.9 };
    const PhoneAutoEditWord four { QStringLiteral("four"), 4, 4.4, 0.9 };
    const QList<ReviewClip> labelled = KavroReviewDecisions::apply(
        { clip(1, 0, 5, true, QList { one, four }, "one four") }, std::nullopt, { clip(7, 3, 6, false) });
    ASSERT_EQ(labelled.size(), 2);
    EXPECT_EQ(labelled.at(0).transcript, QStringLiteral("one"));
    EXPECT_EQ(labelled.at(1).transcript, QStringLiteral("four"));
}

// The saved choices laid over the plan one by one, each a pass over every
// clip: the plain form of the rule, for comparing.
QList<ReviewClip> layOneByOne(const QList<ReviewClip>& planned, const QList<ReviewClip>& savedChoices)
{
    // A clip counts only with finite times, a non-negative start and a positive length.
    const auto valid = [](const ReviewClip& c) {
        return std::isfinite(c.start) && c.end > c.start && c.start >= 0 && std::isfinite(c.end);
    };
    // Every id in the plan and the choices, valid or not, is reserved so that new ids never reuse
    // one.
    QSet<qint64> ids;
    for (const ReviewClip& c : planned + savedChoices)
        ids.insert(c.id);
    QList<ReviewClip> working = planned;
    for (const ReviewClip& choice : savedChoices) {
        const double from = choice.originalStart.value_or(choice.start);
        // A choice is skipped when its times are invalid or its trimmed beginning is non-finite,
        // negative or after its start. Otherwise it clears from that beginning to its end; clips
        // that only touch the span stay whole.
        if (!valid(choice) || !std::isfinite(from) || from < 0 || from > choice.start)
            continue;
        QList<ReviewClip> remaining;
        for (const ReviewClip& c : std::as_const(working)) {
            if (!(c.start < choice.end && c.end > from)) {
                remaining.append(c);
                continue;
            }
            ReviewClip piece = c;
            piece.start = c.start;
            piece.end = from;
            if (c.start < from)
                remaining.append(KavroClipTrimming::asPiece(piece));
            if (c.end > choice.end) {
                ReviewClip after = c;
                after.start = choice.end;
                after.end = c.end;
                after = KavroClipTrimming::asPiece(after);
                // A clip split around the span needs a new id for its tail; when only the tail
                // survives, the tail keeps the clip's id.
                after.id = c.start < from ? KavroClipTrimming::nextFreeID(ids) : c.id;
                remaining.append(after);
            }
        }
        // Any remaining clip that shares the choice's id is renumbered, so the choice keeps its
        // own.
        for (ReviewClip& c : remaining) {
            if (c.id == choice.id)
                c.id = KavroClipTrimming::nextFreeID(ids);
        }
        ReviewClip kept = choice;
        kept.reason = saved;
        remaining.append(kept);
        working = remaining;
    }
    // Invalid plan clips are dropped only at the end. Among duplicates in timeline order, the
    // first keeps its id and later ones are renumbered.
    working.removeIf([&](const ReviewClip& c) { return !valid(c); });
    KavroClipTrimming::sortInTimelineOrder(working);
    QSet<qint64> seen;
    for (ReviewClip& c : working) {
        if (seen.contains(c.id))
            c.id = KavroClipTrimming::nextFreeID(ids);
        seen.insert(c.id);
    }
    return working;
}

TEST(KavroReviewDecisions, ApplyingIsTheOneByOneRuleWhateverTheChoices)
{
    // Random plans (tilings, sometimes with gaps, repeated, negative or the
    // largest ids; sometimes overlapping) under random choices (nested,
    // overlapping, repeated ids, trimmed beginnings, invalid ones).
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    for (quint32 seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE(seed);
        QRandomGenerator random(seed);
        // One id in twelve is the largest qint64, one in twelve is 0, -1 or -2, and the rest are
        // 0–11, so repeats are common.
        const auto id = [&]() -> qint64 {
            switch (random.bounded(12)) {
            case 0:
                return largest;
            case 1:
                return -qint64(random.bounded(3));
            default:
                return qint64(random.bounded(12));
            }
        };
        const auto time = [&] { return double(random.bounded(400)) / 4; };
        QList<ReviewClip> planned;
        double cursor = 0;
        const int plannedCount = random.bounded(12);
        for (int i = 0; i < plannedCount && cursor < 100; ++i) {
            // A third of planned clips start after a gap of up to 9.975 seconds; times are quarter
            // steps below 100.
            const double start = cursor + (random.bounded(3) == 0 ? time() / 10 : 0);
            const double end = start + 0.25 + time() / 8;
            planned.append(clip(id(), start, end, random.bounded(2) == 0));
            cursor = end;
        }
        if (seed % 10 == 0 && !planned.isEmpty()) // a plan that overlaps itself
            planned.append(clip(id(), planned.first().start, planned.last().end, true));
        QList<ReviewClip> choices;
        const int choiceCount = random.bounded(16);
        for (int i = 0; i < choiceCount; ++i) {
            double start = time();
            // One choice in eight is empty and must be ignored. One in three gets a trimmed
            // beginning, sometimes moved 5 seconds later so that it can fall after the start and
            // be invalid.
            double end = random.bounded(8) == 0 ? start : start + 0.25 + time() / 4;
            ReviewClip choice = clip(id(), start, end, random.bounded(2) == 0);
            if (random.bounded(3) == 0)
                choice.originalStart = std::max(0.0, start - time() / 10 + (random.bounded(8) == 0 ? 5 : 0));
            choices.append(choice);
        }
        // The whole result, including ids, reasons and order, must equal the reference.
        EXPECT_EQ(KavroReviewDecisions::apply(planned, std::nullopt, choices), layOneByOne(planned, choices));
    }
}

TEST(KavroReviewDecisions, AHundredThousandChoicesOverAnHourLongPlan)
{
    // A thousand times the choices one editing session makes: an hour of
    // recording planned as 2,000 sections, under 100,000 hand choices, each
    // partly over earlier ones, every fourth with a trimmed beginning that
    // leaves a gap for the document to fill. Laid one by one (and filled
    // with a scan of every id per gap) this takes tens of minutes.
    QList<ReviewClip> planned;
    for (int i = 0; i < 2000; ++i)
        planned.append(clip(i + 1, i * 1.8, (i + 1) * 1.8, i % 3 != 0));
    QList<ReviewClip> choices;
    QRandomGenerator random(7);
    for (int i = 0; i < 100000; ++i) {
        const double start = double(random.bounded(359000)) / 100;
        // Choices start below 3590 and last 0.05–1.04 seconds, and their ids from 5000 up never
        // clash with the plan's 1–2000.
        choices.append(clip(5000 + i, start, start + 0.05 + double(random.bounded(100)) / 100, i % 2 == 0));
        if (i % 4 == 0)
            choices.last().originalStart = start - 0.02;
    }
    const QList<ReviewClip> applied = KavroReviewDecisions::apply(planned, std::nullopt, choices);
    // The last choice is laid after all others, so nothing cuts it, and it must appear unchanged
    // apart from its reason.
    ReviewClip last = choices.last();
    last.reason = saved;
    EXPECT_NE(std::find(applied.cbegin(), applied.cend(), last), applied.cend());

    // The document tiles the hour with them, every id once.
    const KavroTimelineDocument document =
        KavroTimelineDocument::build(applied, std::nullopt, std::nullopt, 3600, 1.0 / 30);
    const auto sections = document.sections();
    // The document fills the gaps left by trimmed beginnings with sections of its own, so it has
    // more sections than apply() returned.
    ASSERT_GT(sections.size(), applied.size());
    QSet<qint64> ids;
    double cursor = 0;
    for (const auto& section : sections) {
        ASSERT_EQ(section.start, cursor);
        cursor = section.end;
        ids.insert(section.id);
    }
    EXPECT_EQ(cursor, 3600);
    EXPECT_EQ(ids.size(), sections.size());
}

TEST(KavroReviewDecisions, StoredForm)
{
    EXPECT_EQ(JsonWriter::encode(KavroReviewDecisions {}), QByteArray(R"({"clips":[]})"));
    const QByteArray largest =
        R"({"clips":[{"id":9223372036854775807,"start":0,"end":1.5,"transcript":"","keep":true,"reason":"r"}]})";
    // The largest qint64 id must come back exactly, which a double could not hold, since 2^63−1
    // has no exact double.
    const KavroReviewDecisions read = KavroReviewDecisions::decode(largest);
    ASSERT_EQ(read.clips.size(), 1);
    EXPECT_EQ(read.clips.at(0).id, std::numeric_limits<qint64>::max());
    EXPECT_EQ(KavroReviewDecisions::decode(JsonWriter::encode(read)), read);

    const QByteArray clipStart = R"({"clips":[{"id":)";
    const QByteArray clipRest = R"(,"start":0,"end":1,"transcript":"","keep":true,"reason":"r"}]})";
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* key;
    };
    // Each bad input throws DecodingError naming where reading stopped: the element path for a bad
    // id or missing end, and an empty key for a number beyond double range. Arrays over
    // maximumClips or far too large report "clips" itself, before any element is examined.
    const Case cases[] = {
        { "no clips key", R"({"decisions":[]})", "clips" },
        { "clips of the wrong type", R"({"clips":{"id":1}})", "clips" },
        { "a fractional id", clipStart + "1.5" + clipRest, "clips[0].id" },
        { "an id of 2^63", clipStart + "9223372036854775808" + clipRest, "clips[0].id" },
        { "a text id", clipStart + "\"1\"" + clipRest, "clips[0].id" },
        { "a clip without end", R"({"clips":[{"id":1,"start":0,"transcript":"","keep":true,"reason":"r"}]})",
          "clips[0].end" },
        { "a huge number", clipStart + "1e999" + clipRest, "" },
        { "too many clips", "{\"clips\":[" + QByteArray("{},").repeated(KavroReviewDecisions::maximumClips) + "{}]}",
          "clips" },
        { "a 50 MB array", "{\"clips\":[" + QByteArray("1,").repeated(25 * 1000 * 1000) + "1]}", "clips" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            KavroReviewDecisions::decode(c.bytes);
            // Reaching this line means decode accepted bad input.
            ADD_FAILURE() << "read";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.key(), QString::fromUtf8(c.key));
        }
    }
}

} // namespace
} // namespace kavro
