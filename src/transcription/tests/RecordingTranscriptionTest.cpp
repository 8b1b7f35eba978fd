/*
 * Runs the recording transcription path against a fake speech engine and a synthesized
 * spoken-script movie, checking its progress messages, its saved transcript and the temporary
 * "asr-work-" folders it makes inside the cache folder. The fixture writes the movie once per
 * suite, gives each test a fresh project folder named by an upper-case UUID, and starts each
 * transcription on a background thread through start(). The kill test respawns this same binary
 * filtered to that one test and passes the parent's project folder in an environment variable. The
 * killed child therefore leaves its work folder where the parent can inspect it and sweep it.
 */
#include "transcription/KavroRecordingTranscriber.h"

#include "base/Files.h"
#include "base/UuidText.h"
#include "testing/FakeSpeechEngine.h"
#include "testing/SpokenScript.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/TranscriptionWorkFolders.h"
#include "transcription/tests/TranscriptionTestSupport.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace kavro::KavroRecordingTranscriber {
namespace {

using testing::FakeSpeechEngine;
using transcriptiontest::Background;
using transcriptiontest::failureKind;
using transcriptiontest::holds;
using transcriptiontest::ProgressLog;

// Set only in the child process of SweepsWorkFoldersThatAKilledRunLeft; it carries the parent's
// project folder so both processes use one cache folder.
constexpr const char* childProjectVariable = "KAVRO_TRANSCRIPTION_TEST_KILLED_PROJECT";

// Lists the entries of folder, hidden and system ones included, whose names start with the
// work-folder prefix; it matches by name alone, so files and links with that prefix count too.
QStringList workFolders(const QString& folder)
{
    QStringList found;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (name.startsWith(QLatin1String(workFolderPrefix)))
            found.append(name);
    return found;
}

// A project folder named by a UUID holding a spoken-script movie, and a
// gateway whose fake engine answers the synthesizer's words.
class RecordingTranscription : public ::testing::Test {
protected:
    // The movie is written once for the whole suite and reached by every test through the static
    // pointers; each test copies it into its own project.
    static void SetUpTestSuite()
    {
        s_movieDir = new QTemporaryDir;
        s_movie = new testing::SpokenScriptMovie(testing::writeSpokenScriptMovie(
            s_movieDir->filePath("spoken.mp4"), {{"the quick brown fox", 0.6}, {"jumps over the lazy dog", 0.4}}));
    }
    static void TearDownTestSuite()
    {
        delete s_movie;
        delete s_movieDir;
    }

    // The engine is given the movie's own words before each test, so a transcription succeeds
    // unless a test changes the results; in the child process the project is the parent's folder
    // rather than a new one.
    void SetUp() override
    {
        engine->setResults(spokenResults());
        project = qEnvironmentVariableIsSet(childProjectVariable) ? qEnvironmentVariable(childProjectVariable)
                                                                  : makeProject();
        original = project + "/original.mp4";
        cache = project + "/Transcription";
    }

    // Makes a folder under root named by an upper-case UUID and copies the shared movie into it
    // under movieName.
    QString makeProject(const QString& movieName = "original.mp4")
    {
        const QString folder = root.filePath(uuidUpperString(QUuid::createUuid()));
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(QFile::copy(s_movie->path, folder + u'/' + movieName));
        return folder;
    }

    // Turns the movie's known words and times into engine results, each with confidence 0.9, which
    // the first test expects back on every word.
    static QList<RecognitionResult> spokenResults()
    {
        QList<RecognizedWordTiming> timings;
        for (const PhoneAutoEditWord& word : s_movie->words)
            timings.append({word.word, word.start, word.end, 0.9});
        return testing::resultsOfWords(timings);
    }

    // Starts transcribe in the background with progress sent to log; source defaults to the
    // project's original, and expected, when given, is the identity the original must still have.
    Background<QList<PhoneAutoEditWord>> start(ProgressLog& log, CancellationToken token = {},
                                               std::optional<Identity> expected = std::nullopt,
                                               std::optional<QString> source = std::nullopt)
    {
        return Background(
            transcribe(whisper, folders, source.value_or(original), cache, expected, log.callback(), token));
    }

    QTemporaryDir root;
    QTemporaryDir models;
    // The engine is shared with whisper, so tests can change its results, delay and callback after
    // the fixture is built.
    std::shared_ptr<FakeSpeechEngine> engine = std::make_shared<FakeSpeechEngine>();
    KavroLocalWhisper whisper{engine, models.path()};
    TranscriptionWorkFolders folders;
    QString project;
    QString original;
    QString cache;

    static QTemporaryDir* s_movieDir;
    static testing::SpokenScriptMovie* s_movie;
};

QTemporaryDir* RecordingTranscription::s_movieDir = nullptr;
testing::SpokenScriptMovie* RecordingTranscription::s_movie = nullptr;

TEST_F(RecordingTranscription, TranscribesOnceThenAnswersFromTheCacheWithoutAWorkFolder)
{
    QString audioSeen;
    // Records the path of the audio handed to the engine, to check afterwards where the prepared
    // audio lived.
    engine->setOnTranscribe([&](const QString& audio) { audioSeen = audio; });
    ProgressLog log;
    auto first = start(log);
    ASSERT_TRUE(first.waitDone());
    const QList<PhoneAutoEditWord> words = first.take();
    ASSERT_EQ(words.size(), s_movie->words.size());
    for (qsizetype i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].word, s_movie->words[i].word);
        EXPECT_DOUBLE_EQ(words[i].start, s_movie->words[i].start);
        EXPECT_EQ(words[i].confidence, 0.9);
    }
    // The first run reports every step from checking the original to the completed transcript, in
    // exactly this order.
    EXPECT_EQ(log.texts(), QStringList({"Checking the original recording…", "Preparing the recording's audio locally…",
                                        "Using the local compatibility speech model…",
                                        "Checking the local compatibility speech model…",
                                        "Loading the local compatibility speech model…",
                                        "Transcribing the full recording with the local compatibility model…",
                                        "Full recording transcription complete"}));
    // The engine read the prepared audio in its own work folder, which is gone.
    EXPECT_EQ(QFileInfo(audioSeen).fileName(), "original.caf");
    // The work folder sits directly inside the cache folder: its parent path equals the cache
    // folder's canonical path.
    EXPECT_TRUE(QFileInfo(audioSeen).dir().dirName().startsWith("asr-work-"));
    EXPECT_EQ(QFileInfo(QFileInfo(audioSeen).absolutePath()).absolutePath(), QFileInfo(cache).canonicalFilePath());
    EXPECT_TRUE(workFolders(cache).isEmpty());
    // The saved transcript is keyed by the original's digest and byte count and must hold exactly
    // the words just returned.
    const Identity id = identity(original);
    const auto cached = loadCache(cache, id.sha256, id.byteCount, s_movie->duration);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, words);
    EXPECT_TRUE(QFile(cacheURL(cache, id.sha256)).open(QIODevice::ReadOnly));
    EXPECT_TRUE(readSmallFile(cacheURL(cache, id.sha256), maximumCacheBytes).contains(compatibilityProvider));

    // A cache hit: no folder is made, no engine runs.
    QStringList foldersMade;
    // Records every folder creation made while the second run goes on; a cache hit must make none.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        if (operation == FileOperation::createFolder)
            foldersMade.append(path);
        return 0;
    });
    ProgressLog again;
    // The identity from the first run is passed as the expected one; it still matches, so the
    // saved transcript is used.
    auto second = start(again, {}, id);
    ASSERT_TRUE(second.waitDone());
    EXPECT_EQ(second.take(), words);
    EXPECT_EQ(again.texts(),
              QStringList({"Checking the original recording…", "Using the saved full recording transcript"}));
    EXPECT_TRUE(foldersMade.isEmpty()) << foldersMade.join(' ').toStdString();
    // The count stays at one across both runs, so the second never reached the engine.
    EXPECT_EQ(engine->transcriptions(), 1);
}

TEST_F(RecordingTranscription, CancellingDuringPreparationLeavesNoWorkFolder)
{
    CancellationToken token;
    ProgressLog log;
    // The progress callback cancels the token as soon as the preparation step is reported, so the
    // run is cancelled before the engine is reached.
    auto call = Background(transcribe(
        whisper, folders, original, cache, std::nullopt,
        [&log, token](const QString& text) {
            log.callback()(text);
            if (text == "Preparing the recording's audio locally…")
                token.cancel();
        },
        token));
    ASSERT_TRUE(call.waitDone());
    EXPECT_TRUE(holds<CancellationError>(call.state->error));
    // The cancel keeps the cache folder but removes the work folder made for preparation.
    EXPECT_TRUE(QDir(cache).exists());
    EXPECT_TRUE(workFolders(cache).isEmpty());
    EXPECT_EQ(engine->transcriptions(), 0);
}

TEST_F(RecordingTranscription, RefusesWhatItCannotTrust)
{
    // A zero-byte movie beside the original, and a copy that one case rewrites while it is being
    // transcribed.
    const QString empty = project + "/empty.mp4";
    QFile(empty).open(QIODevice::WriteOnly);
    const QString rewrite = project + "/rewritten.mp4";
    ASSERT_TRUE(QFile::copy(original, rewrite));

    // Each case names its setup, the source to transcribe, an optional expected identity, the
    // failure kind it must end with and whether the engine is reached before the failure.
    const struct {
        const char* name;
        std::function<void()> arrange;
        QString source;
        std::optional<Identity> expected;
        Failure::Kind kind;
        bool engineRuns;
    } cases[] = {
        {"an empty original", [] {}, empty, std::nullopt, Failure::Kind::invalidSource, false},
        {"another file than expected", [] {}, original, Identity{QString(64, u'0'), 1}, Failure::Kind::sourceChanged,
         false},
        {"no words", [&] { engine->setResults({}); }, original, std::nullopt, Failure::Kind::noSpeech, true},
        {"words past the end",
         [&] { engine->setResults(testing::resultsOfWords({{"late", s_movie->duration + 5, s_movie->duration + 6, 1}})); },
         original, std::nullopt, Failure::Kind::invalidTranscript, true},
        {"the original rewritten while the engine runs",
         [&] {
             // Appending to the source while the engine runs changes its bytes after transcription
             // began, so the run must fail with sourceChanged and save nothing.
             engine->setOnTranscribe([rewrite](const QString&) {
                 QFile file(rewrite);
                 ASSERT_TRUE(file.open(QIODevice::Append));
                 file.write("changed");
             });
         },
         rewrite, std::nullopt, Failure::Kind::sourceChanged, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Results and callback are reset before each case so one case's arrangement never carries
        // into the next.
        engine->setResults(spokenResults());
        engine->setOnTranscribe({});
        c.arrange();
        const int before = engine->transcriptions();
        ProgressLog log;
        auto call = start(log, {}, c.expected, c.source);
        ASSERT_TRUE(call.waitDone());
        EXPECT_EQ(failureKind(call.state->error), c.kind);
        // Comparing the engine count before and after keeps earlier cases' transcriptions out of
        // this case's answer.
        EXPECT_EQ(engine->transcriptions() > before, c.engineRuns);
        EXPECT_TRUE(workFolders(cache).isEmpty());
        // Nothing cached, for the file before or after a rewrite.
        for (const QString& name : QDir(cache).entryList(QDir::Files))
            EXPECT_FALSE(name.startsWith("recording-transcript-")) << name.toStdString();
    }
}

TEST_F(RecordingTranscription, SweepsWorkFoldersThatAKilledRunLeft)
{
    // The project variable marks the respawned child; SetUp has already pointed project at the
    // parent's folder.
    if (qEnvironmentVariableIsSet(childProjectVariable)) {
        // The child: dies while the engine holds the prepared audio.
        engine->setOnTranscribe([](const QString&) {
            ::kill(::getpid(), SIGKILL);
            for (;;)
                ::pause();
        });
        ProgressLog log;
        auto call = start(log);
        // The result of the wait is ignored; getting past it at all means the kill did not happen.
        call.waitDone();
        ADD_FAILURE() << "the child outlived the engine";
        return;
    }

    // The killed run.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Respawns this binary with a filter naming only this test, the parent's whole environment and
    // the project variable.
    const std::string program = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.emplace_back(*entry);
    environment.push_back(std::string(childProjectVariable) + "=" + QFile::encodeName(project).toStdString());
    // argv and envp point into the strings above, which outlive the spawn call; both arrays end
    // with a null pointer as posix_spawn requires.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died of SIGKILL, not returned from the test.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const QStringList left = workFolders(cache);
    // Exactly one work folder is left, still holding the prepared audio.
    ASSERT_EQ(left.size(), 1);
    EXPECT_TRUE(QFile::exists(cache + u'/' + left[0] + "/original.caf"));

    // What the sweep must leave alone.
    const QString uuid = uuidUpperString(QUuid::createUuid());
    // Decoys the next run's sweep must not remove: a link named like a work folder pointing at a
    // folder outside, a plain file with a work-folder name, a folder with a non-UUID suffix, one
    // with an upper-case prefix, and one whose UUID has an extra character.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile(elsewhere.filePath("keep.txt")).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::link(elsewhere.path(), cache + "/asr-work-" + uuidUpperString(QUuid::createUuid())));
    ASSERT_TRUE(QFile(cache + "/asr-work-" + uuid).open(QIODevice::WriteOnly));
    ASSERT_TRUE(QDir().mkpath(cache + "/asr-work-x"));
    ASSERT_TRUE(QDir().mkpath(cache + "/ASR-WORK-" + uuid));
    ASSERT_TRUE(QDir().mkpath(cache + "/asr-work-" + uuid + "0"));
    // Snapshot of the cache folder holding the killed run's folder and every decoy.
    const QStringList decoys = QDir(cache).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);

    ProgressLog log;
    auto call = start(log);
    ASSERT_TRUE(call.waitDone());
    EXPECT_FALSE(call.state->error);
    // Transcript files written by this run are left out; what remains must be the decoys alone,
    // with the killed run's folder swept away.
    QStringList now = QDir(cache).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    now.removeIf([](const QString& name) { return name.startsWith("recording-transcript-"); });
    QStringList expected = decoys;
    expected.removeAll(left[0]);
    EXPECT_EQ(now, expected);
    // The file behind the linked decoy survives, so the sweep did not follow the link.
    EXPECT_TRUE(QFile::exists(elsewhere.filePath("keep.txt")));
}

TEST_F(RecordingTranscription, SweepLeavesTheWorkFolderOfARunningTranscription)
{
    // Two originals in one folder: the first holds the engine a while.
    const QString second = project + "/second.mp4";
    ASSERT_TRUE(QFile::copy(original, second));
    // The delay keeps the first run inside the engine, holding its work folder, while the second
    // one starts.
    engine->setDelay(std::chrono::milliseconds(1500));
    ProgressLog firstLog, secondLog;
    auto first = start(firstLog);
    ASSERT_TRUE(testing::spinUntil([&] { return engine->running() == 1; }));
    const QStringList running = workFolders(cache);
    ASSERT_EQ(running.size(), 1);

    // Only the second run is quick; it transcribes second.mp4 in the same project, so both runs
    // use one cache folder.
    engine->setDelay(std::chrono::milliseconds(0));
    auto other = start(secondLog, {}, std::nullopt, second);
    // Both work folders exist at once and the first's is among them, so the second run's sweep
    // left a live folder alone.
    ASSERT_TRUE(testing::spinUntil([&] { return workFolders(cache).size() == 2; }));
    EXPECT_TRUE(workFolders(cache).contains(running[0])) << "the second run swept before making its own";
    ASSERT_TRUE(first.waitDone());
    ASSERT_TRUE(other.waitDone());
    EXPECT_FALSE(first.state->error);
    EXPECT_FALSE(other.state->error);
    // Both runs finish without error and each removes its own work folder.
    EXPECT_TRUE(workFolders(cache).isEmpty());
}

} // namespace
} // namespace kavro::KavroRecordingTranscriber
