/*
 * Tests recheckWording, which hears a low-scored wording question again with a window transcriber
 * over the source movie. It adds the alternate words, moved into source time, to the result. The
 * fixture writes one spoken-script movie per suite and copies it for each test, taking its hex
 * SHA-256 and size as the identity. question() builds a one-candidate plan over "red green blue"
 * with an optional score. recheck() runs the recheck with a fake transcriber whose words are
 * window-relative. Recognizer errors become a flag, while a changed source or a false isCurrent
 * ends the run with an exception.
 */
#include "autoedit/PhoneAutoEditRecheck.h"
#include "autoedit/tests/TakePlannerTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/FakeSpeechEngine.h"
#include "testing/SpokenScript.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace kavro::PhoneAutoEdit {
namespace {

using namespace KavroScriptTakePlanner;
using KavroRecordingTranscriber::Failure;

// A spoken-script movie heard again by a table transcriber, and one wording
// question over its first line with the given score.
class WordingRecheckTest : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        // Written once for the suite and deleted in TearDownTestSuite. Tests work on copies, so
        // the shared movie is never modified.
        s_dir = new QTemporaryDir;
        s_movie = new testing::SpokenScriptMovie(
            testing::writeSpokenScriptMovie(s_dir->filePath("spoken.mp4"), { { "red green blue", 0.5 } }));
    }
    static void TearDownTestSuite()
    {
        delete s_movie;
        delete s_dir;
    }
    void SetUp() override
    {
        // A per-test copy, so a test that alters the file's times does not affect others.
        movie = dir.filePath("original.mp4");
        ASSERT_TRUE(QFile::copy(s_movie->path, movie));
        QFile file(movie);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        identity = { QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()),
                     file.size() };
        folder = dir.filePath("transcripts");
    }

    // Builds the plan and one reading candidate over the three words. Its question id is the key
    // for the score, inserted only when one is given.
    std::pair<Prepared, Scores> question(std::optional<double> score) const
    {
        Prepared prepared = preparedFrom("Red green blue.", wordsFrom({ { "red", 0.5, 0.7 }, { "green", 0.8, 1.0 },
                                                                       { "blue", 1.1, 1.3 } }),
                                         s_movie->duration);
        const Candidate read = reading({ 0, 3 }, { 0, 1, 2 }, { 0, 3 }, 1, true);
        prepared.candidates.append(read);
        const QString id = KavroScriptTakePlanner::question(prepared, 0, read);
        Scores scores;
        if (score)
            scores.insert(id, *score);
        return { prepared, scores };
    }

    Recheck recheck(std::optional<double> score, IsCurrent isCurrent = {})
    {
        // With no callback given, the source always counts as current.
        if (!isCurrent)
            isCurrent = []() -> QCoro::Task<bool> { co_return true; };
        auto [prepared, scores] = question(score);
        // Ignores both arguments. It runs onRecognize first, so a test can throw or touch the
        // movie mid-recognition. It returns "read" where the script has "red", so the alternate
        // disagrees.
        KavroRecordingTranscriber::WindowTranscriber transcriber =
            [this](QString, double) -> QCoro::Task<QList<PhoneAutoEditWord>> {
            if (onRecognize)
                onRecognize();
            co_return QList<PhoneAutoEditWord>{ { "read", 0.5, 0.7, 0.9 }, { "green", 0.8, 1.0, 0.9 } };
        };
        // The run is given at most 60 seconds to finish.
        return testing::runTask(recheckWording({ whisper, folders, writer }, prepared, scores, movie, folder, identity,
                                               isCurrent, [this](const QString& text) { progress.append(text); },
                                               transcriber, {}),
                                std::chrono::seconds(60));
    }

    QTemporaryDir dir;
    QString movie;
    QString folder;
    KavroRecordingTranscriber::Identity identity;
    QStringList progress;
    std::function<void()> onRecognize;
    QTemporaryDir models;
    KavroLocalWhisper whisper{ std::make_shared<testing::FakeSpeechEngine>(), models.path() };
    TranscriptionWorkFolders folders;
    KavroRecordingTranscriber::AlternateCacheWriter writer;

    static QTemporaryDir* s_dir;
    static testing::SpokenScriptMovie* s_movie;
};

QTemporaryDir* WordingRecheckTest::s_dir = nullptr;
testing::SpokenScriptMovie* WordingRecheckTest::s_movie = nullptr;

TEST_F(WordingRecheckTest, ALowScoreIsHeardAgainInSourceTime)
{
    // 0.2 counts as low, so the question is rechecked.
    const Recheck result = recheck(0.2);
    ASSERT_EQ(result.recheckChecks.size(), 1);
    EXPECT_EQ(result.allChecks, result.recheckChecks);
    const QString id = result.recheckChecks[0].id;
    ASSERT_TRUE(result.alternateWords.contains(id));
    EXPECT_EQ(result.alternateWords[id].size(), 2);
    // Window-relative words moved by the window's start (0.5 - 0.4).
    EXPECT_DOUBLE_EQ(result.alternateWords[id][0].start, 0.6);
    EXPECT_FALSE(result.alternateProviders.value(id).isEmpty());
    EXPECT_TRUE(result.flags.isEmpty());
    ASSERT_FALSE(progress.isEmpty());
    EXPECT_EQ(progress[0], "Rechecking a short wording disagreement on this device…");
}

TEST_F(WordingRecheckTest, NotRecheckedWithoutALowScore)
{
    // Neither a middling 0.5 nor a missing score triggers a recheck or any progress text.
    for (const std::optional<double> score : { std::optional<double>(0.5), std::optional<double>() }) {
        progress.clear();
        const Recheck result = recheck(score);
        EXPECT_TRUE(result.recheckChecks.isEmpty());
        EXPECT_EQ(result.allChecks.size(), 1);
        EXPECT_TRUE(result.alternateWords.isEmpty());
        EXPECT_TRUE(progress.isEmpty());
    }
}

TEST_F(WordingRecheckTest, FailuresAreSoftExceptCancellationAndAChangedSource)
{
    // A recognizer error leaves the check listed but without words or provider, and adds
    // recheckFlag() to the flags.
    onRecognize = [] { throw Error("The recognizer stopped."); };
    const Recheck failed = recheck(0.2);
    EXPECT_EQ(failed.recheckChecks.size(), 1);
    EXPECT_TRUE(failed.alternateWords.isEmpty());
    EXPECT_TRUE(failed.alternateProviders.isEmpty());
    EXPECT_EQ(failed.flags, QStringList{ recheckFlag() });

    // Sets the movie's access and modification times during recognition, and the recheck reports
    // sourceChanged.
    onRecognize = [this] {
        const struct timespec times[2] = { { 12345, 0 }, { 12345, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(movie).constData(), times, 0), 0);
    };
    try {
        recheck(0.2);
        ADD_FAILURE() << "a changed source went unnoticed";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Failure::Kind::sourceChanged);
    }

    onRecognize = {};
    // isCurrent answers true for the first currentAnswers calls and then false. Every count
    // throws, so the run asks at least four times and stops at the first false.
    for (int currentAnswers : { 0, 1, 3 }) {
        SCOPED_TRACE(currentAnswers);
        int asked = 0;
        EXPECT_THROW(recheck(0.2,
                             [&asked, currentAnswers]() -> QCoro::Task<bool> { co_return asked++ < currentAnswers; }),
                     CancellationError);
    }
}

} // namespace
} // namespace kavro::PhoneAutoEdit
