/*
 * Tests judgeWording, which sends wording questions in order to the backend in batches bounded by
 * a question count and an encoded byte size, and gathers the scores returned. It also tests the
 * diagnostic that wordingResolution builds from scores and rechecks, and the writing of the
 * diagnostics file. A fake backend answers each request and records what it received. A rejected
 * answer or failed request loses that batch's scores and adds judgementFlag() once. A failed
 * request also stops later batches, and cancellation propagates as CancellationError.
 */
#include "autoedit/PhoneAutoEditError.h"
#include "autoedit/PhoneAutoEditWording.h"
#include "base/Files.h"
#include "testing/AsyncTest.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace kavro::PhoneAutoEdit {
namespace {

using KavroScriptTakePlanner::SemanticQuestion;
using KavroScriptTakePlanner::WordingCheck;
using KavroScriptTakePlanner::WordingResolution;

// Ids "u<i>-w<10i>-<10i+3>" are distinct. The reference of referenceLength 'r's sets each
// question's encoded size.
QList<SemanticQuestion> questions(qint64 count, qint64 referenceLength = 10)
{
    QList<SemanticQuestion> list;
    for (qint64 i = 0; i < count; ++i)
        list.append({ QStringLiteral("u%1-w%2-%3").arg(i).arg(i * 10).arg(i * 10 + 3),
                      QString(referenceLength, QLatin1Char('r')), QStringLiteral("said otherwise"),
                      QStringLiteral("before"), QStringLiteral("after") });
    return list;
}

// Decodes a request body back into its questions, so tests see batches as the backend received
// them.
QList<SemanticQuestion> batchOf(const QByteArray& body)
{
    const nlohmann::json document = JsonReader::parse(body);
    return JsonReader(document).read<QList<SemanticQuestion>>("questions");
}

// Answers each request through `reply`, recording what was sent.
class FakeBackend : public PhoneAutoEditBackend {
public:
    struct Sent {
        QString path;
        QByteArray body;
        double timeout;
    };
    // Receives each decoded batch. An exception thrown here leaves the coroutine as that request's
    // failure.
    std::function<QByteArray(const QList<SemanticQuestion>& batch)> reply;
    QList<Sent> sent;

    QCoro::Task<QByteArray> performAutoEditRequestData(QString path, QByteArray body, double timeout) override
    {
        // Recorded before replying, so a request whose reply throws still counts as sent.
        sent.append({ path, body, timeout });
        const auto batch = batchOf(body);
        co_return reply(batch);
    }

    QList<qint64> batchSizes() const
    {
        QList<qint64> sizes;
        for (const Sent& s : sent)
            sizes.append(batchOf(s.body).size());
        return sizes;
    }
};

// Scores every id of the batch alike. 17 significant digits keep a value such as 1.0000001 exact
// in the text, so the bound check sees it unrounded.
QByteArray scoring(const QList<SemanticQuestion>& batch, double score = 0.5, const char* model = judgeModel)
{
    QByteArray json = "{\"scores\":{";
    for (qint64 i = 0; i < batch.size(); ++i)
        json += (i ? "," : "") + QByteArray("\"") + batch[i].id.toUtf8() + "\":" + QByteArray::number(score, 'g', 17);
    return json + "},\"model\":\"" + model + "\",\"inputTokens\":12}";
}

// Runs judgeWording to completion, appending progress texts only when a list is given. The
// trailing {} is the cancellation token, left unset.
Judgement judge(const QList<SemanticQuestion>& list, FakeBackend& backend, QStringList* progress = nullptr)
{
    return testing::runTask(judgeWording(list, backend,
                                         [progress](const QString& text) {
                                             if (progress)
                                                 progress->append(text);
                                         },
                                         {}));
}

TEST(WordingJudgement, BatchesOfSixteenUnderTheByteLimitInOrder)
{
    struct Case {
        const char* name;
        QList<SemanticQuestion> questions;
        QList<qint64> batches;
    };
    // 16 questions of about 4,375 bytes each: 70,000 bytes together.
    const QList<Case> cases = {
        { "seventeen small", questions(17), { 16, 1 } },
        { "sixteen totalling 70,000 bytes", questions(16, 4300), { 13, 3 } },
        { "none", {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.reply = [](const auto& batch) { return scoring(batch); };
        QStringList progress;
        const Judgement judgement = judge(c.questions, backend, &progress);
        EXPECT_EQ(backend.batchSizes(), c.batches);
        EXPECT_TRUE(judgement.flags.isEmpty());
        EXPECT_EQ(judgement.scores.size(), c.questions.size());
        // Progress is reported once for the whole judgement, never per batch, and not at all for
        // no questions.
        EXPECT_EQ(progress, c.questions.isEmpty() ? QStringList{} : QStringList{ "Checking uncertain wording…" });
        qint64 next = 0;
        for (const FakeBackend::Sent& sent : backend.sent) {
            EXPECT_EQ(sent.path, "edit/script-judgments");
            EXPECT_EQ(sent.timeout, 60);
            EXPECT_LE(sent.body.size(), maximumRequestBytes);
            const auto batch = batchOf(sent.body);
            // Each batch must be the next consecutive slice of the input, so questions are neither
            // reordered nor skipped.
            EXPECT_EQ(batch, c.questions.mid(next, batch.size()));
            next += batch.size();
            // The batch is as large as allowed: one more question would not fit.
            if (batch.size() < maximumBatchQuestions && next < c.questions.size()) {
                // The request type is encoded with the following question added to prove batches
                // are filled greedily.
                EXPECT_GT(JsonWriter::encode(PhraseRequest{ c.questions.mid(next - batch.size(), batch.size() + 1) })
                              .size(),
                          maximumRequestBytes);
            }
        }
        EXPECT_EQ(next, c.questions.size());
    }
}

TEST(WordingJudgement, SizeIsMeasuredWithEscapedSlashes)
{
    // 29,990 slashes are 59,980 bytes escaped: with the rest of the question
    // the request is over the limit, though it would fit written plainly.
    QList<SemanticQuestion> list = questions(2);
    // The second question cannot fit even alone: only the first is sent and scored, and the flag
    // is raised.
    list[1].reference = QString(29990, QLatin1Char('/'));
    FakeBackend backend;
    backend.reply = [](const auto& batch) { return scoring(batch); };
    const Judgement judgement = judge(list, backend);
    EXPECT_EQ(backend.batchSizes(), QList<qint64>{ 1 });
    EXPECT_EQ(judgement.scores.keys(), QList<QString>{ list[0].id });
    EXPECT_EQ(judgement.flags, QStringList{ judgementFlag() });
    // Asked for the batch starting at index 1, where the single question already exceeds the
    // limit, batchEnd throws instead of returning an empty batch.
    EXPECT_THROW(batchEnd(list, 1), PhoneAutoEditError);
}

TEST(WordingJudgement, AnAnswerIsTakenWholeOrNotAtAll)
{
    // The second of two batches (16 + 1) gets the answer; the first is scored
    // 0.5, so its scores stay whatever happens to the second.
    struct Case {
        const char* name;
        std::function<QByteArray(const QList<SemanticQuestion>&)> second;
        bool accepted;
    };
    // The second batch holds one question, so its first id is the only expected key.
    const auto id = [](const QList<SemanticQuestion>& b) { return b[0].id.toUtf8(); };
    // Scores from 0 to 1 inclusive are accepted and unknown keys ignored. A score out of range,
    // overflowing or written as text is rejected, as is any id missing, extra, repeated or
    // foreign. So are a model other than the expected one, even one differing only in case, a
    // missing model, an oversized or non-JSON body, and a thrown error.
    const QList<Case> cases = {
        { "exactly 1", [](const auto& b) { return scoring(b, 1); }, true },
        { "exactly 0", [](const auto& b) { return scoring(b, 0); }, true },
        { "extra keys and nested junk",
          [&](const auto& b) {
              return "{\"x\":{\"y\":[1,{\"z\":null}]},\"scores\":{\"" + id(b) +
                     "\":0.3},\"model\":\"jev-1.13.0\",\"more\":[[[]]]}";
          },
          true },
        { "1.0000001", [](const auto& b) { return scoring(b, 1.0000001); }, false },
        { "negative", [](const auto& b) { return scoring(b, -0.01); }, false },
        { "overflowing number", [&](const auto& b) { return "{\"scores\":{\"" + id(b) + "\":1e999},\"model\":\"jev-1.13.0\"}"; }, false },
        { "score as text", [&](const auto& b) { return "{\"scores\":{\"" + id(b) + "\":\"0.5\"},\"model\":\"jev-1.13.0\"}"; }, false },
        { "model in other case", [](const auto& b) { return scoring(b, 0.5, "JEV-1.13.0"); }, false },
        { "fake judge", [](const auto& b) { return scoring(b, 0.5, "fake-judge"); }, false },
        { "model missing", [&](const auto& b) { return "{\"scores\":{\"" + id(b) + "\":0.5}}"; }, false },
        { "missing id", [](const auto&) { return QByteArray("{\"scores\":{},\"model\":\"jev-1.13.0\"}"); }, false },
        { "extra id",
          [&](const auto& b) {
              return "{\"scores\":{\"" + id(b) + "\":0.5,\"u99-w1-2\":0.5},\"model\":\"jev-1.13.0\"}";
          },
          false },
        // The hash of scores would hold it once and match the batch.
        { "one id twice",
          [&](const auto& b) {
              return "{\"scores\":{\"" + id(b) + "\":0.5,\"" + id(b) + "\":0.5},\"model\":\"jev-1.13.0\"}";
          },
          false },
        { "another id", [](const auto&) { return QByteArray("{\"scores\":{\"u99-w1-2\":0.5},\"model\":\"jev-1.13.0\"}"); }, false },
        { "4 MB body", [](const auto&) { return QByteArray(4 * 1024 * 1024, '['); }, false },
        { "not JSON", [](const auto&) { return QByteArray("<html>"); }, false },
        { "service error", [](const auto&) -> QByteArray { throw Error("The account service answered 500."); }, false },
    };
    const QList<SemanticQuestion> list = questions(17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        // A batch size of 16 picks out the first request, which always gets a valid answer.
        backend.reply = [&](const auto& batch) { return batch.size() == 16 ? scoring(batch) : c.second(batch); };
        const Judgement judgement = judge(list, backend);
        EXPECT_EQ(backend.sent.size(), 2);
        // A rejected second answer drops only its one score, and the first batch's sixteen stay.
        EXPECT_EQ(judgement.scores.size(), c.accepted ? 17 : 16);
        EXPECT_EQ(judgement.scores.value(list[0].id), 0.5);
        EXPECT_EQ(judgement.flags, c.accepted ? QStringList{} : QStringList{ judgementFlag() });
    }
}

TEST(WordingJudgement, AFailedBatchStopsTheRestAndCancellationPassesThrough)
{
    // Forty questions would take three requests. The first one failing means only one is sent and
    // no scores survive.
    const QList<SemanticQuestion> list = questions(40);
    FakeBackend signedOut;
    signedOut.reply = [](const auto&) -> QByteArray { throw Error("You are signed out."); };
    const Judgement judgement = judge(list, signedOut);
    EXPECT_EQ(signedOut.sent.size(), 1);
    EXPECT_TRUE(judgement.scores.isEmpty());
    EXPECT_EQ(judgement.flags, QStringList{ judgementFlag() });

    FakeBackend cancelled;
    // Cancellation from the backend is rethrown, not turned into a flag.
    cancelled.reply = [](const auto&) -> QByteArray { throw CancellationError(); };
    EXPECT_THROW(judge(list, cancelled), CancellationError);

    CancellationToken token;
    // A token cancelled in advance stops the judgement before any request is made.
    token.cancel();
    FakeBackend untouched;
    EXPECT_THROW(testing::runTask(judgeWording(list, untouched, {}, token)), CancellationError);
    EXPECT_TRUE(untouched.sent.isEmpty());
}

TEST(WordingResolutionTest, DiagnosticFromScoresAndRecheck)
{
    // Of the check's four times, the diagnostic carries 1.5 and 3.25 as its source span. "the
    // words" is its primary transcript.
    const WordingCheck check{ "u0-w1-4", "the script", "the words", 1.5, 3.25, 1.1, 5.25 };
    QList<PhoneAutoEditWord> many;
    // 600 alternate words, of which the diagnostic's transcript keeps the first 500 joined by
    // spaces.
    for (int i = 0; i < 600; ++i)
        many.append({ QStringLiteral("w%1").arg(i), i * 0.01, i * 0.01 + 0.005, 0.9 });
    QStringList first500;
    for (int i = 0; i < 500; ++i)
        first500 += QStringLiteral("w%1").arg(i);
    struct Case {
        const char* name;
        std::optional<double> score;
        std::optional<QList<PhoneAutoEditWord>> words;
        std::optional<WordingResolution> resolution;
        QString expected;
        std::optional<QString> transcript;
    };
    // 0.88 alone is accepted, while 0.5 without a recheck is merely unavailable. With no score at
    // all the result is semantic-unavailable. After a recheck the stored resolution decides, and
    // an empty recheck without one gives unavailable with an empty transcript.
    const QList<Case> cases = {
        { "accepted", 0.88, {}, {}, "semantic-accepted", {} },
        { "scored, not rechecked", 0.5, {}, {}, "unavailable", {} },
        { "no score", {}, {}, {}, "semantic-unavailable", {} },
        { "rechecked, mismatch", 0.2, many, WordingResolution::mismatch, "mismatch", first500.join(' ') },
        { "rechecked, equivalent", 0.2, QList<PhoneAutoEditWord>{ many[0], many[1] }, WordingResolution::equivalent,
          "equivalent", "w0 w1" },
        { "rechecked, nothing heard, no verdict", 0.2, QList<PhoneAutoEditWord>{}, {}, "unavailable", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KavroScriptTakePlanner::Scores scores;
        QHash<QString, QString> providers;
        KavroScriptTakePlanner::Alternates words;
        QHash<QString, WordingResolution> resolutions;
        if (c.score)
            scores.insert(check.id, *c.score);
        if (c.words) {
            words.insert(check.id, *c.words);
            // The provider is recorded only with recheck words, which is why its presence follows
            // c.words.
            providers.insert(check.id, "local-whisper");
        }
        if (c.resolution)
            resolutions.insert(check.id, *c.resolution);
        const WordingDiagnostic d = wordingResolution(check, scores, providers, words, resolutions);
        EXPECT_EQ(d.resolution, c.expected);
        EXPECT_EQ(d.alternateTranscript, c.transcript);
        EXPECT_EQ(d.alternateProvider.has_value(), c.words.has_value());
        EXPECT_EQ(d.score, c.score);
        EXPECT_EQ(d.primaryTranscript, "the words");
        // The model name is expected even when there is no score.
        EXPECT_EQ(d.model, "jev-1.13.0");
        EXPECT_EQ(d.sourceStart, 1.5);
        EXPECT_EQ(d.sourceEnd, 3.25);
    }
}

TEST(WordingDiagnosticsFile, WrittenOnlyWhenSmallAndCurrent)
{
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).filePath("project/transcripts");
    const QString file = QDir(folder).filePath("script-wording-diagnostics-v1.json");
    WordingDiagnostics diagnostics{ 1, QString(64, 'a'), 1234, {} };
    diagnostics.questions.append({ "u0-w1-4", "ref", "cand", 1, 2, "jev-1.13.0", {}, {}, {}, "semantic-unavailable" });
    // Makes an isCurrent callback that always answers the given value.
    const auto always = [](bool answer) { return [answer]() -> QCoro::Task<bool> { co_return answer; }; };

    testing::runTask(writeWordingDiagnostics(diagnostics, always(true), folder, {}));
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    EXPECT_EQ(JsonReader::decode<WordingDiagnostics>(bytes), diagnostics);
    // Absent optional values leave their keys out.
    EXPECT_FALSE(bytes.contains("\"score\""));
    EXPECT_FALSE(bytes.contains("null"));

    // Three writes that must leave the first file alone: a stale one, an oversized one and a
    // cancelled one. The cancelled one throws.
    WordingDiagnostics other = diagnostics;
    other.sourceBytes = 99;
    testing::runTask(writeWordingDiagnostics(other, always(false), folder, {}));
    WordingDiagnostics huge = diagnostics;
    huge.questions[0].alternateTranscript = QString(131072, 'x');
    testing::runTask(writeWordingDiagnostics(huge, always(true), folder, {}));
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(testing::runTask(writeWordingDiagnostics(other, always(true), folder, cancelled)), CancellationError);
    // The file still holds the first bytes, so none of the three overwrote it.
    EXPECT_EQ(readSmallFile(file, 1 << 20), bytes);

    // The limit holds the file itself: 131,072 bytes are written, one more is not.
    for (const qsizetype size : { qsizetype(131072), qsizetype(131073) }) {
        SCOPED_TRACE(size);
        WordingDiagnostics sized = diagnostics;
        sized.questions[0].alternateTranscript = QString();
        // The size with an empty transcript, so padding with size − base 'x's gives exactly size
        // bytes, as the assert confirms.
        const qsizetype base = JsonWriter::encode(sized).size();
        sized.questions[0].alternateTranscript = QString(size - base, 'x');
        ASSERT_EQ(JsonWriter::encode(sized).size(), size);
        // Removed first, so the file's existence reflects this write alone.
        QFile::remove(file);
        testing::runTask(writeWordingDiagnostics(sized, always(true), folder, {}));
        EXPECT_EQ(QFileInfo::exists(file), size == 131072);
    }
}

} // namespace
} // namespace kavro::PhoneAutoEdit
