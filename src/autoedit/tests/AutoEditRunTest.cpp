// The whole auto-edit run on a spoken-script movie: a broken-off first take,
// the complete second reading, and a paraphrased sentence. The transcript is
// seeded in the project's cache from the synthesizer's words (so no
// recognizer runs unless a test wants it to), the levels come from measuring
// the movie, the account service is a backend in process, and the recheck's
// window transcriber answers from the synthesizer's words.
#include "autoedit/PhoneAutoEdit.h"
#include "autoedit/PhoneAutoEditError.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "base/Files.h"
#include "media/MediaProbe.h"
#include "testing/AsyncTest.h"
#include "testing/FakeSpeechEngine.h"
#include "testing/LocalWordingJudge.h"
#include "testing/SpokenScript.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kavro::PhoneAutoEdit {
namespace {

using KavroRecordingTranscriber::Failure;
using KavroScriptTakePlanner::SemanticQuestion;

// The script used by most tests. Its first sentence matches the second reading word for word. Its
// second sentence says numbers in a small notebook where the movie says figures into a notebook,
// which gives the run the reworded sentence it has to judge.
const QString exactAndParaphrased = QStringLiteral(
    "Today we measure the light in our quiet studio. Then we write the numbers in a small notebook.");
// The script of only the reworded sentence. In the suite's movie that sentence's words are indices
// 13 through 20: 4 words of the broken-off take, then 9 of the full first sentence, then these 8.
const QString paraphrasedOnly = QStringLiteral("Then we write the numbers in a small notebook.");
// The progress texts the run itself reports. ownProgress keeps only these, so lines such as the
// transcriber's cache notice do not affect the order checks.
const QStringList runTexts = { "Choosing takes from the full recording…", "Checking uncertain wording…",
                               "Rechecking a short wording disagreement on this device…",
                               "Refining pauses in the selected takes…", "Done" };

// The account service in process: answers every batch through `reply`, or
// hands the body as sent to `answer` when that is set.
class FakeBackend : public PhoneAutoEditBackend {
public:
    // Turns a decoded batch of questions into the response body.
    std::function<QByteArray(const QList<SemanticQuestion>&)> reply;
    // When set, it answers the raw body and reply is not called.
    std::function<QByteArray(const QByteArray&)> answer;
    // Every request body, in the order it was sent.
    QList<QByteArray> sent;

    // Answers each request: it records the body, passes it to answer when answer is set, and
    // otherwise decodes the questions list and passes it to reply.
    QCoro::Task<QByteArray> performAutoEditRequestData(QString, QByteArray body, double) override
    {
        // The body is recorded before any answer is produced, so a reply that throws still counts
        // as sent.
        sent.append(body);
        if (answer)
            co_return answer(body);
        const nlohmann::json document = JsonReader::parse(body);
        // Reading a questions key that is missing or malformed throws from here, inside the
        // request.
        const auto batch = JsonReader(document).read<QList<SemanticQuestion>>("questions");
        co_return reply(batch);
    }
};

// Builds a reply that gives every question in the batch the same score, keyed by the question's
// id, along with a model name.
std::function<QByteArray(const QList<SemanticQuestion>&)> scoring(double score)
{
    return [score](const QList<SemanticQuestion>& batch) {
        nlohmann::json scores = nlohmann::json::object();
        for (const SemanticQuestion& question : batch)
            scores[question.id.toStdString()] = score;
        return QByteArray::fromStdString(nlohmann::json{ { "scores", scores }, { "model", "jev-1.13.0" } }.dump());
    };
}

// Throws for every batch. The tests below expect the run to go on and to end with the judgement
// flag.
QByteArray signedOut(const QList<SemanticQuestion>&)
{
    throw Error(QStringLiteral("The account changed before saving finished."));
}

class AutoEditRunTest : public ::testing::Test {
public:
    // The movie is written, measured and probed once for the whole suite. Each test copies the
    // movie and the analysis, so a test that replaces them leaves later tests unaffected.
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        // The three lines are the broken-off take of four words, the full first sentence, and the
        // reworded second sentence.
        s_movie = new testing::SpokenScriptMovie(testing::writeSpokenScriptMovie(
            s_dir->filePath("spoken.mp4"), { { "Today we measure the", 1.5 },
                                             { "Today we measure the light in our quiet studio", 1.2 },
                                             { "Then we write the figures into a notebook", 1.0 } }));
        // The measurement is given a 60-second limit to finish.
        s_analysis = new PhoneSilenceAnalysis(
            testing::runTask(PhoneSilenceAnalyzer::measure(s_movie->path), std::chrono::seconds(60)));
        s_duration = probePlayableMovie(s_movie->path).duration;
    }
    // Deletes the objects in reverse order of creation; deleting the temporary directory last
    // removes the movie file.
    static void TearDownTestSuite()
    {
        delete s_analysis;
        delete s_movie;
        delete s_dir;
    }

    void SetUp() override
    {
        // The word indices the tests use (0–3 for the broken-off take, 13 for the reworded
        // sentence) depend on this count of 21.
        ASSERT_EQ(s_movie->words.size(), 21);
        words = s_movie->words;
        // Every word gets a confidence of 0.9, the same confidence the seeded cache and the window
        // transcriber report.
        for (PhoneAutoEditWord& word : words)
            word.confidence = 0.9;
        source = project.filePath("original.mp4");
        folder = project.filePath("Transcription");
        // Each test copies the movie into its own project, so a test that changes the original or
        // its cache touches only its own copy.
        ASSERT_TRUE(QFile::copy(s_movie->path, source));
        analysis = *s_analysis;
        duration = s_duration;
        backend.reply = scoring(0.9);
        // The window transcriber ignores the path it is given. It counts its calls, runs onWindow,
        // and returns the words that lie wholly inside a window starting 0.4 s before the reworded
        // sentence. Their times are shifted to be relative to that window.
        transcriber = [this](QString, double length) -> QCoro::Task<QList<PhoneAutoEditWord>> {
            ++windowsHeard;
            if (onWindow)
                onWindow();
            // The window of the paraphrase: from 0.4 s before its first word.
            const double start = words[paraphraseStart].start - 0.4;
            QList<PhoneAutoEditWord> heard;
            for (const PhoneAutoEditWord& word : words) {
                // A word enters the window only if both its start and its end fall inside; a word
                // cut off at either edge is left out.
                if (word.start >= start && word.end <= start + length)
                    heard.append({ word.word, word.start - start, word.end - start, 0.9 });
            }
            co_return heard;
        };
    }

    // The transcript cache the transcriber finds for the project's original.
    void seedTranscript()
    {
        // The cache records the cache version, the original's identity, its duration and the
        // compatibility provider, so the run reads the transcript from it and the speech engine is
        // not asked to transcribe.
        const KavroRecordingTranscriber::Identity identity = KavroRecordingTranscriber::identity(source);
        KavroRecordingTranscriber::saveCache(
            { KavroRecordingTranscriber::cacheVersion, identity, duration,
              QLatin1String(KavroRecordingTranscriber::compatibilityProvider), words },
            folder);
    }

    // By default the run uses threshold 26 (-34 dBFS), automatic silence on, and no pacing.
    PhoneAutoEditResult run(const QString& script, PhoneSilenceParams params = { 26, 0.4, 0.2, 0.06 },
                            bool automaticSilence = true, std::optional<KavroPausePacing> pacing = {})
    {
        // Each context check increments asked and passes the call number to current. When current
        // is not set, every check answers true.
        const IsCurrent isCurrent = [this]() -> QCoro::Task<bool> {
            const int call = ++asked;
            co_return current ? current(call) : true;
        };
        // The run is given 90 seconds. Every progress text it sends, its own or a helper's, is
        // appended to progress.
        return testing::runTask(PhoneAutoEdit::run({ whisper, workFolders, cacheWriter }, analysis, source, script,
                                                   backend, folder, params, automaticSilence, pacing, {}, isCurrent,
                                                   transcriber, [this](const QString& text) { progress.append(text); }),
                                std::chrono::seconds(90));
    }

    // The texts the run reported itself, in order.
    QStringList ownProgress() const
    {
        QStringList own;
        // Progress keeps its original order, so the filtered list shows the order of the run's own
        // steps.
        for (const QString& text : progress) {
            if (runTexts.contains(text))
                own.append(text);
        }
        return own;
    }

    QString diagnosticsPath() const { return QDir(folder).filePath("script-wording-diagnostics-v1.json"); }
    // The diagnostics file is read with a 1 MiB (1,048,576-byte) limit and decoded; a missing file
    // or bad JSON throws.
    WordingDiagnostics diagnostics() const
    {
        return JsonReader::decode<WordingDiagnostics>(readSmallFile(diagnosticsPath(), 1 << 20));
    }

    // Returns the first clip whose half-open span [start, end) contains the time, or null when
    // none does.
    static const PhoneAutoEditClip* sectionAt(const PhoneAutoEditResult& result, double time)
    {
        for (const PhoneAutoEditClip& clip : result.clips) {
            if (clip.start <= time && time < clip.end)
                return &clip;
        }
        return nullptr;
    }

    // The original becomes a movie of these lines, measured and transcribed
    // like the suite's.
    void speak(const QList<testing::SpokenLine>& lines, const testing::SpokenScriptOptions& options = {})
    {
        // The new movie is written inside the project folder as lines.mp4.
        const testing::SpokenScriptMovie movie =
            testing::writeSpokenScriptMovie(project.filePath("lines.mp4"), lines, options);
        // The old original is removed first because QFile::copy does not overwrite an existing
        // file.
        ASSERT_TRUE(QFile::remove(source));
        ASSERT_TRUE(QFile::copy(movie.path, source));
        words = movie.words;
        for (PhoneAutoEditWord& word : words)
            word.confidence = 0.9;
        // The level analysis and the duration are measured again for the new original; the suite's
        // shared analysis is left unchanged.
        analysis = testing::runTask(PhoneSilenceAnalyzer::measure(source), std::chrono::seconds(60));
        duration = probePlayableMovie(source).duration;
    }

    QTemporaryDir project;
    QString source;
    double duration = 0;
    // The first word of the paraphrased sentence.
    qsizetype paraphraseStart = 13;
    QString folder;
    QList<PhoneAutoEditWord> words;
    PhoneSilenceAnalysis analysis;
    FakeBackend backend;
    QStringList progress;
    int asked = 0;
    // Given the call number, tells whether the context is still current.
    std::function<bool(int call)> current;
    int windowsHeard = 0;
    // Runs inside each window transcription, before the words are returned.
    std::function<void()> onWindow;
    KavroRecordingTranscriber::WindowTranscriber transcriber;
    QTemporaryDir models;
    // The speech engine counts its transcriptions, which lets tests check that the seeded cache
    // was used instead.
    std::shared_ptr<testing::FakeSpeechEngine> engine = std::make_shared<testing::FakeSpeechEngine>();
    // The local recognizer uses this engine and keeps its models in a temporary folder of their
    // own.
    KavroLocalWhisper whisper{ engine, models.path() };
    TranscriptionWorkFolders workFolders;
    KavroRecordingTranscriber::AlternateCacheWriter cacheWriter;

    static QTemporaryDir* s_dir;
    static testing::SpokenScriptMovie* s_movie;
    static PhoneSilenceAnalysis* s_analysis;
    static double s_duration;
};

// Set in SetUpTestSuite and cleared in TearDownTestSuite.
QTemporaryDir* AutoEditRunTest::s_dir = nullptr;
testing::SpokenScriptMovie* AutoEditRunTest::s_movie = nullptr;
PhoneSilenceAnalysis* AutoEditRunTest::s_analysis = nullptr;
double AutoEditRunTest::s_duration = 0;

// The checks run in a fixed order: settings, then the analysis, then whether the script is empty,
// then its length. Each case is built so that an earlier check would catch it if the order
// changed; the first case, for example, has invalid settings, no levels and an empty script, and
// must report invalidSettings.
TEST_F(AutoEditRunTest, InputsAreCheckedFirstAndInOrder)
{
    using Kind = PhoneAutoEditError::Kind;
    // The limit counts UTF-16 code units, so an emoji at the end weighs two units.
    const QString astral = QStringLiteral("\U0001F600"); // two UTF-16 code units
    // maximumScriptLength − 2 letters plus the two-unit emoji give exactly the limit; tooLong
    // below is one unit more.
    const QString longest = QString(maximumScriptLength - 2, QLatin1Char('a')) + astral;
    const QString tooLong = QString(maximumScriptLength - 1, QLatin1Char('a')) + astral;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        PhoneSilenceParams params;
        PhoneSilenceAnalysis analysis;
        QString script;
        std::optional<Kind> error; // nothing: accepted
    };
    const PhoneSilenceParams good{ 26, 0.4, 0.2, 0.06 };
    // Three valid levels at 30 fps, so these cases fail only on their scripts.
    const PhoneSilenceAnalysis levels{ 30, { 10, 40, 10 } };
    const QList<Case> cases = {
        { "invalid settings and an empty script", { 61, 0.4, 0.2, 0.06 }, { 0, {} }, "", Kind::invalidSettings },
        { "frame rate 0", good, { 0, { 10 } }, "", Kind::noAnalysis },
        { "no levels", good, { 30, {} }, "Hello.", Kind::noAnalysis },
        { "a NaN level", good, { 30, { 10, nan } }, "Hello.", Kind::noAnalysis },
        { "infinite frame rate", good, { std::numeric_limits<double>::infinity(), { 10 } }, "Hello.", Kind::noAnalysis },
        { "spaces and line breaks", good, levels, " \n\t\r\n ", Kind::emptyScript },
        { "40,001 units", good, levels, tooLong, Kind::scriptTooLong },
        { "40,000 units", good, levels, longest, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // asked is reset per case, so each case's count of context checks starts at zero.
        asked = 0;
        // An accepted script goes on to the first context check, which ends it.
        current = [](int) { return false; };
        // Each case supplies its own analysis, replacing the one copied in SetUp.
        analysis = c.analysis;
        try {
            run(c.script, c.params);
            ADD_FAILURE() << "the run went through";
        } catch (const PhoneAutoEditError& error) {
            // A case that expected acceptance fails here if any input error is thrown.
            ASSERT_TRUE(c.error);
            EXPECT_EQ(error.kind(), *c.error);
            // An input error comes before any context check.
            EXPECT_EQ(asked, 0);
        } catch (const CancellationError&) {
            EXPECT_FALSE(c.error);
            // An accepted script reaches exactly one context check, which answers false and ends
            // the run.
            EXPECT_EQ(asked, 1);
        }
    }
    // No case reached the service or reported progress, and no transcription folder was created.
    EXPECT_TRUE(backend.sent.isEmpty());
    EXPECT_TRUE(progress.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(AutoEditRunTest, KeepsTheCompleteSecondReadingAndTheAcceptedParaphrase)
{
    // With the seeded transcript the recognizer is never run.
    seedTranscript();
    const PhoneAutoEditResult result = run(exactAndParaphrased);

    // Read from the cache: nothing was recognized.
    EXPECT_EQ(engine->transcriptions(), 0);
    EXPECT_TRUE(progress.contains("Using the saved full recording transcript"));
    EXPECT_EQ(ownProgress(), (QStringList{ "Choosing takes from the full recording…", "Checking uncertain wording…",
                                           "Refining pauses in the selected takes…", "Done" }));
    EXPECT_EQ(windowsHeard, 0);
    // The one question about the reworded sentence goes out in a single request.
    ASSERT_EQ(backend.sent.size(), 1);

    // The fragment is cut; the second reading and the paraphrase are kept, each word whole.
    for (qsizetype w = 0; w < words.size(); ++w) {
        const PhoneAutoEditWord& word = words[w];
        // Each word is looked up at its midpoint, so a section edge falling exactly on the word's
        // start or end does not matter.
        const PhoneAutoEditClip* section = sectionAt(result, (word.start + word.end) / 2);
        ASSERT_NE(section, nullptr);
        // Words 0–3 are the broken-off take.
        EXPECT_EQ(section->verdict, w < 4 ? "delete" : "keep") << w << " " << word.word.toStdString();
    }
    QStringList kept;
    // The transcripts of the kept sections are joined in order: the second reading and the
    // reworded sentence in the words the movie speaks.
    for (const PhoneAutoEditClip& clip : result.clips) {
        if (clip.verdict == QLatin1String("keep"))
            kept.append(clip.transcript);
    }
    EXPECT_EQ(kept.join(' '), "Today we measure the light in our quiet studio Then we write the figures into a "
                              "notebook");
    // The result carries the source words the run used.
    EXPECT_TRUE(result.sourceWords.has_value());

    // Automatic silence without a pacing calibrates the tight preset.
    const KavroAutomaticSilence::Calibration calibration =
        KavroAutomaticSilence::calibrate(analysis.levels, words, KavroPausePacing::tight, analysis.fps);
    // The result's settings and confidence must equal those of a calibration run directly on the
    // same levels and words.
    EXPECT_EQ(result.params, calibration.params);
    EXPECT_EQ(result.thresholdConfidence, calibration.confidence);
    EXPECT_GE(calibration.confidence, confidentCalibration);
    // A confident calibration adds no explanation flag.
    EXPECT_FALSE(result.flags.contains(calibration.explanation));

    const WordingDiagnostics file = diagnostics();
    // The file is tied to this original by its SHA-256 and its size in bytes.
    EXPECT_EQ(file.version, 1);
    EXPECT_EQ(file.sourceSHA256, KavroRecordingTranscriber::identity(source).sha256);
    EXPECT_EQ(file.sourceBytes, QFileInfo(source).size());
    ASSERT_EQ(file.questions.size(), 1);
    EXPECT_EQ(file.questions[0].primaryTranscript, "Then we write the figures into a notebook");
    // 0.9 is the score every question gets from scoring(0.9).
    EXPECT_EQ(file.questions[0].score, 0.9);
    EXPECT_EQ(file.questions[0].resolution, "semantic-accepted");
}

// When every service call throws, the run still returns a result, and the reworded sentence gets
// no local recheck.
TEST_F(AutoEditRunTest, SignedOutTheRunStillEndsWithTheJudgementFlag)
{
    seedTranscript();
    backend.reply = signedOut;
    const PhoneAutoEditResult result = run(exactAndParaphrased);
    // One request was recorded even though it threw.
    EXPECT_EQ(backend.sent.size(), 1);
    EXPECT_TRUE(result.flags.contains(judgementFlag()));
    EXPECT_EQ(windowsHeard, 0);
    EXPECT_FALSE(ownProgress().contains("Rechecking a short wording disagreement on this device…"));
    const WordingDiagnostics file = diagnostics();
    ASSERT_EQ(file.questions.size(), 1);
    for (const WordingDiagnostic& question : file.questions) {
        // No question has a score, and each is marked unavailable.
        EXPECT_FALSE(question.score);
        EXPECT_EQ(question.resolution, "semantic-unavailable");
    }
}

// Here the recognizer really runs, and the transcript it produces must still be saved when the run
// stops.
TEST_F(AutoEditRunTest, ContextLostDuringTranscriptionEndsRightAfterItAndKeepsTheTranscript)
{
    // No seeded transcript: the recognizer runs, and the context changes while it does.
    QList<RecognizedWordTiming> timings;
    for (const PhoneAutoEditWord& word : words)
        timings.append({ word.word, word.start, word.end, 0.9 });
    // The engine answers with the movie's own word timings.
    engine->setResults(testing::resultsOfWords(timings));
    bool changed = false;
    engine->setOnTranscribe([&changed](const QString&) { changed = true; });
    // The context counts as current until the engine has been asked to transcribe.
    current = [&changed](int) { return !changed; };

    // The run stops with a cancellation before choosing any takes.
    EXPECT_THROW(run(exactAndParaphrased), CancellationError);
    EXPECT_EQ(engine->transcriptions(), 1);
    // Asked before hashing, before transcribing, and right after it.
    EXPECT_EQ(asked, 3);
    // Only the transcriber's own completion text appears; none of the run's steps began.
    EXPECT_TRUE(progress.contains("Full recording transcription complete"));
    EXPECT_TRUE(ownProgress().isEmpty());
    EXPECT_TRUE(backend.sent.isEmpty());
    const KavroRecordingTranscriber::Identity identity = KavroRecordingTranscriber::identity(source);
    // The transcript saved during the run can be loaded again for the same original.
    EXPECT_TRUE(KavroRecordingTranscriber::loadCache(folder, identity.sha256, identity.byteCount, s_duration));
}

// Whether automatic silence is on and which pacing is chosen decide between the user's settings
// and a calibrated preset.
TEST_F(AutoEditRunTest, PacingDecidesTheSettings)
{
    seedTranscript();
    const PhoneSilenceParams mine{ 30, 0.5, 1.5, 0.1 };
    // The user's settings with minimumClip reported as 0.2.
    const PhoneSilenceParams customised{ 30, 0.5, 0.2, 0.1 };
    const auto calibrated = [&](KavroPausePacing pacing) {
        return KavroAutomaticSilence::calibrate(analysis.levels, words, pacing, analysis.fps).params;
    };
    struct Case {
        const char* name;
        bool automaticSilence;
        std::optional<KavroPausePacing> pacing;
        PhoneSilenceParams expected;
        bool calibration;
    };
    // A custom pacing keeps the user's settings even with automatic silence on. With no pacing,
    // automatic silence decides. A named pacing calibrates even when automatic silence is off.
    const QList<Case> cases = {
        { "custom with automatic silence", true, KavroPausePacing::custom, customised, false },
        { "no pacing, no automatic silence", false, {}, customised, false },
        { "no pacing, automatic silence", true, {}, calibrated(KavroPausePacing::tight), true },
        { "natural", false, KavroPausePacing::natural, calibrated(KavroPausePacing::natural), true },
    };
    // The planner reports a minimum clip of 0.2 s whatever it is given: what
    // it was given shows in the refinement.
    const KavroScriptTakePlanner::Prepared prepared =
        KavroScriptTakePlanner::prepare(words, exactAndParaphrased, {}, analysis.levels.size() / analysis.fps);
    for (const KavroPausePacing preset : { KavroPausePacing::custom, KavroPausePacing::tight }) {
        // Calling refine directly shows which settings it used: custom keeps them, with no
        // calibration, and tight replaces them with its own calibration.
        const Refinement refinement = testing::runTask(
            refine(prepared, analysis.levels, analysis.fps, words, mine, preset, {}, {}, {}));
        EXPECT_EQ(refinement.settings,
                  preset == KavroPausePacing::custom ? customised : calibrated(KavroPausePacing::tight));
        EXPECT_EQ(refinement.calibration.has_value(), preset != KavroPausePacing::custom);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs with the user's settings, varying only automatic silence and pacing.
        const PhoneAutoEditResult result = run(exactAndParaphrased, mine, c.automaticSilence, c.pacing);
        EXPECT_EQ(result.params, c.expected);
        // The planner's own confidence in a chosen threshold is 1.
        if (!c.calibration) {
            EXPECT_EQ(result.thresholdConfidence, 1);
        } else {
            // A calibrated threshold carries the calibration's own confidence, which is below 1
            // here.
            EXPECT_LT(result.thresholdConfidence, 1);
        }
    }
}

TEST_F(AutoEditRunTest, AnUnsureCalibrationExplainsItselfAfterTheWordingFlags)
{
    seedTranscript();
    backend.reply = signedOut;
    // Speech at level 40 and pauses at 25 give a confidence of exactly
    // (40 - 25 - 3) / 24 = 0.5; pauses at 25.24 give 0.49.
    for (const float pause : { 25.0f, 25.24f }) {
        SCOPED_TRACE(pause);
        // One level per frame at 30 fps, ceil(duration × 30) frames, each set to the pause level.
        QList<float> levels(qsizetype(std::ceil(s_duration * 30)), pause);
        for (const PhoneAutoEditWord& word : words) {
            // A word from 1.0 s to 1.25 s covers frames floor(30) = 30 up to ceil(37.5) = 38,
            // exclusive, so frames 30–37 are set to 40.
            for (qsizetype i = qsizetype(std::floor(word.start * 30)); i < qsizetype(std::ceil(word.end * 30)); ++i)
                levels[i] = 40;
        }
        // The run uses these built levels instead of the measured ones.
        analysis = { 30, levels };
        const KavroAutomaticSilence::Calibration calibration =
            KavroAutomaticSilence::calibrate(levels, words, KavroPausePacing::tight, 30);
        const PhoneAutoEditResult result = run(exactAndParaphrased);
        EXPECT_EQ(result.thresholdConfidence, calibration.confidence);
        ASSERT_GE(result.flags.size(), 1);
        if (pause == 25.0f) {
            EXPECT_DOUBLE_EQ(calibration.confidence, 0.5);
            EXPECT_EQ(result.flags.back(), judgementFlag());
        } else {
            // (40 − 25.24 − 3) / 24 = 11.76 / 24 = 0.49.
            EXPECT_NEAR(calibration.confidence, 0.49, 1e-6);
            // The explanation is the last flag and directly follows the judgement flag.
            EXPECT_EQ(result.flags.mid(result.flags.size() - 2),
                      (QStringList{ judgementFlag(), calibration.explanation }));
        }
    }
}

// The account service on one computer judges no meaning: every question
// stays unscored, and a clearly spoken paraphrase is kept for review however
// the second hearing would have heard it (it is never asked), the only
// sentence of a script as much as one between two read as written.
TEST_F(AutoEditRunTest, TheLocalJudgeKeepsAParaphraseForReview)
{
    // Each case gives the lines of its movie, its script and the half-open index range of the
    // reworded sentence.
    struct Case {
        const char* name;
        QList<testing::SpokenLine> lines; // empty: the suite's movie
        QString script;
        qsizetype paraphrase; // first and last word of the paraphrased sentence
        qsizetype paraphraseEnd;
    };
    // In the three-line movie, 9 words of the first sentence come before the reworded one, so it
    // covers indices 9 through 16.
    const QList<Case> cases = {
        { "the only sentence", {}, paraphrasedOnly, 13, 21 },
        { "the middle of three",
          { { "Today we measure the light in our quiet studio", 1.0 },
            { "Then we write the figures into a notebook", 1.0 },
            { "Later we pack the lamps away", 0.8 } },
          exactAndParaphrased + " Later we pack the lamps away.", 9, 17 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.lines.isEmpty()) {
            // Replaces the original, its words and its analysis with the three-line movie.
            ASSERT_NO_FATAL_FAILURE(speak(c.lines));
        }
        // Clears the previous case's cache and diagnostics before seeding a new transcript.
        QDir(folder).removeRecursively();
        seedTranscript();
        // Points the window transcriber at this case's sentence, though the check below expects it
        // never to be called.
        paraphraseStart = c.paraphrase;
        windowsHeard = 0;
        backend.sent.clear();
        // Setting answer means reply is never used.
        backend.answer = testing::localWordingJudgeAnswer;

        const PhoneAutoEditResult result = run(c.script);
        EXPECT_EQ(backend.sent.size(), 1);
        EXPECT_EQ(windowsHeard, 0);
        // With every question unscored, the run ends with the judgement flag.
        EXPECT_TRUE(result.flags.contains(judgementFlag()));
        for (qsizetype w = c.paraphrase; w < c.paraphraseEnd; ++w) {
            const PhoneAutoEditWord& word = words[w];
            const PhoneAutoEditClip* section = sectionAt(result, (word.start + word.end) / 2);
            ASSERT_NE(section, nullptr);
            EXPECT_EQ(section->verdict, "keep") << word.word.toStdString();
            // Each word of the reworded sentence lies in a kept section that carries this reason
            // and a flag asking the user to check the reading.
            EXPECT_EQ(section->why, "Possible paraphrase kept as a complete passage for review; semantic meaning is "
                                    "unconfirmed.");
            EXPECT_TRUE(section->flag && section->flag->startsWith("Check this complete reading."));
        }
        // The sentences read as written are kept too.
        for (qsizetype w = 0; w < words.size(); ++w) {
            const PhoneAutoEditClip* section = sectionAt(result, (words[w].start + words[w].end) / 2);
            ASSERT_NE(section, nullptr);
            // Only the three-line movie has every word read as written; in the suite's movie the
            // broken-off take is still cut.
            if (!c.lines.isEmpty()) {
                EXPECT_EQ(section->verdict, "keep") << words[w].word.toStdString();
            }
        }
        const WordingDiagnostics file = diagnostics();
        ASSERT_EQ(file.questions.size(), 1);
        EXPECT_FALSE(file.questions[0].score);
        EXPECT_EQ(file.questions[0].resolution, "semantic-unavailable");
    }
}

// A room whose noise (-30 dBFS) is louder than the usual -34 dBFS threshold,
// and a pause in the middle of a sentence: calibration puts the threshold
// between the room and the voice, so the pause is cut and every word stays
// whole; the user's own -34 dBFS hears the room as sound and keeps it.
TEST_F(AutoEditRunTest, CalibrationSeparatesTheVoiceFromANoisyRoom)
{
    testing::SpokenScriptOptions noisy;
    // The room noise is at -30 dBFS, louder than the -34 dBFS the default threshold 26 stands for.
    noisy.roomNoiseDBFS = -30;
    ASSERT_NO_FATAL_FAILURE(speak({ { "Today we measure the light", 0.8 },
                                    { "in our quiet studio", 1.2 },
                                    { "Then we write the figures into a notebook", 1.0 } },
                                  noisy));
    // 5 + 4 + 8 words across the three lines.
    ASSERT_EQ(words.size(), 17);
    seedTranscript();
    const QString script =
        QStringLiteral("Today we measure the light in our quiet studio. Then we write the figures into a notebook.");
    // The pause between light (word 4) and in (word 5), in the middle of a sentence.
    const double midSentence = (words[4].end + words[5].start) / 2;

    const PhoneAutoEditResult calibrated = run(script);
    // The script matches the movie word for word, so no question is sent.
    EXPECT_TRUE(backend.sent.isEmpty());
    // The calibrated threshold sits above the room noise.
    EXPECT_GT(calibrated.thresholdDBFS, -30);
    for (const PhoneAutoEditWord& word : words) {
        const PhoneAutoEditClip* section = sectionAt(calibrated, word.start);
        ASSERT_NE(section, nullptr) << word.word.toStdString();
        EXPECT_EQ(section->verdict, "keep") << word.word.toStdString();
        // Each word ends inside its own section, allowing 1e-9 s for rounding.
        EXPECT_LE(word.end, section->end + 1e-9) << word.word.toStdString();
    }
    // Before the first word, in the middle of a sentence, and between studio (word 8) and Then
    // (word 9).
    for (const double pause : { words[0].start / 2, midSentence, (words[8].end + words[9].start) / 2 }) {
        const PhoneAutoEditClip* section = sectionAt(calibrated, pause);
        ASSERT_NE(section, nullptr) << pause;
        EXPECT_EQ(section->verdict, "delete") << pause;
    }

    // With custom pacing and automatic silence off, threshold 26 gives -60 + 26 = -34 dBFS, below
    // the room noise, so the room counts as sound.
    const PhoneAutoEditResult custom = run(script, { 26, 0.4, 0.2, 0.06 }, false, KavroPausePacing::custom);
    EXPECT_EQ(custom.thresholdDBFS, -34);
    const PhoneAutoEditClip* pause = sectionAt(custom, midSentence);
    ASSERT_NE(pause, nullptr);
    // The mid-sentence pause is kept, because the room noise in it is louder than the threshold.
    EXPECT_EQ(pause->verdict, "keep");
}

TEST_F(AutoEditRunTest, NothingKeptIsNoClipsAndTheDiagnosticsStay)
{
    // Only the paraphrased sentence is the script; a service that judged its
    // meaning scores it 0, and the second hearing hears the same unscripted
    // words: the passage is removed and nothing is left. (A removal needs
    // both: the local judge, which scores nothing, never causes one.)
    seedTranscript();
    // A score of 0 sends the sentence to the local recheck, which hears the same words not in the
    // script.
    backend.reply = scoring(0);
    try {
        run(paraphrasedOnly);
        ADD_FAILURE() << "a result without kept sections";
    } catch (const PhoneAutoEditError& error) {
        EXPECT_EQ(error.kind(), PhoneAutoEditError::Kind::noClips);
    }
    // Exactly one window was heard, for the single question.
    EXPECT_EQ(windowsHeard, 1);
    // The run stops before reporting Done.
    EXPECT_EQ(ownProgress(), (QStringList{ "Choosing takes from the full recording…", "Checking uncertain wording…",
                                           "Rechecking a short wording disagreement on this device…",
                                           "Refining pauses in the selected takes…" }));
    const WordingDiagnostics file = diagnostics();
    ASSERT_EQ(file.questions.size(), 1);
    // The file keeps the score of 0 and the mismatch, along with what the second hearing heard.
    EXPECT_EQ(file.questions[0].score, 0);
    EXPECT_EQ(file.questions[0].resolution, "mismatch");
    EXPECT_EQ(file.questions[0].alternateTranscript, "Then we write the figures into a notebook");
}

TEST_F(AutoEditRunTest, TheOriginalChangingDuringTheRecheckFailsTheRun)
{
    seedTranscript();
    // A score of 0.2 leads to a local recheck of one window.
    backend.reply = scoring(0.2);
    onWindow = [this] {
        // Sets the original's access and modification times to fixed values while the window is
        // being heard.
        const struct timespec times[2] = { { 12345, 0 }, { 12345, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(source).constData(), times, 0), 0);
    };
    try {
        run(exactAndParaphrased);
        ADD_FAILURE() << "a changed original went unnoticed";
    } catch (const Failure& failure) {
        // The change is reported as sourceChanged and not as a result.
        EXPECT_EQ(failure.kind(), Failure::Kind::sourceChanged);
    }
    EXPECT_EQ(windowsHeard, 1);
    // A run that fails this way writes no diagnostics file.
    EXPECT_FALSE(QFileInfo::exists(diagnosticsPath()));
}

} // namespace
} // namespace kavro::PhoneAutoEdit
