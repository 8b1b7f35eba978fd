// The whole speech engine on the generated tiny model, downloaded from the
// fake account service's loopback HTTPS server through a manifest pinned by
// the file's SHA-1 and size: first use, reuse, transcription of a work file
// made from a spoken-script movie, stopping, refused model files, the pinned
// build settings, and the gateway and the full transcription on top of it.

#include "transcription/KavroWhisperEngine.h"

#include "base/Clock.h"
#include "testing/FakeAccountService.h"
#include "testing/SpokenScript.h"
#include "testing/WhisperTestModel.h"
#include "transcription/AlternatePassages.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/LocalSpeechModelStore.h"
#include "transcription/TranscriptionWorkFolders.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModel.h"
#include "transcription/tests/TranscriptionTestSupport.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

namespace kavro {
namespace {

using testing::FakeAccountService;
using transcriptiontest::Background;
using transcriptiontest::holds;
using transcriptiontest::ProgressLog;

QString hex(const QByteArray& data, QCryptographicHash::Algorithm algorithm)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, algorithm).toHex());
}

// The engine with its stop polls counted: the engine polls before every
// token, so a test waits on decoding that moves on, not on a fixed time.
class PollCountingEngine : public LocalSpeechEngine {
public:
    explicit PollCountingEngine(std::shared_ptr<LocalSpeechEngine> engine) : m_engine(std::move(engine)) {}
    SpeechModelManifest model() const override { return m_engine->model(); }
    void load(const InstalledSpeechModel& model) override { m_engine->load(model); }
    QList<RecognitionResult> transcribe(const QString& audioPath, const DecodingOptions& options,
                                        const StopCheck& shouldStop) override
    {
        return m_engine->transcribe(audioPath, options, [this, shouldStop] {
            polls.fetch_add(1);
            return shouldStop && shouldStop();
        });
    }
    std::atomic<qint64> polls{0};

private:
    std::shared_ptr<LocalSpeechEngine> m_engine;
};

struct ModelServer {
    SystemClock clock;
    FakeAccountService service{clock};
    QByteArray model = testing::whisperTestModelBytes({});

    QString url(const QString& path) const
    {
        QUrl url = service.baseURL();
        url.setPath(url.path() + u'/' + path);
        return url.toString();
    }
    // Serves `body` and pins the manifest to `pinned` (the served bytes unless given).
    SpeechModelManifest serve(const QByteArray& body, const QByteArray& pinned = {})
    {
        FakeAccountService::Reply reply;
        reply.body = body;
        reply.contentType = "application/octet-stream";
        service.setReply("GET", "models/ggml-small.en.bin", reply);
        const QByteArray& pin = pinned.isNull() ? body : pinned;
        return kavroSpeechModelManifest(url("models/ggml-small.en.bin"), hex(pin, QCryptographicHash::Sha1),
                                        QString::number(pin.size()));
    }
};

// A 16 kHz float work file of `seconds` of silence written by ffmpeg.
QString silentWorkFile(const QString& path, double seconds)
{
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                            "-t", QString::number(seconds), "-c:a", "pcm_f32le", "-f", "caf", path});
    EXPECT_TRUE(ffmpeg.waitForFinished(30000));
    EXPECT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    return path;
}

// A 40 s spoken-script movie and its work file, made once.
class WhisperEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = new QTemporaryDir;
        s_movie = new testing::SpokenScriptMovie(testing::writeSpokenScriptMovie(
            s_dir->filePath("spoken.mp4"),
            {{"the quick brown fox", 9.0}, {"jumps over the lazy dog", 9.0}, {"and runs into the woods", 9.0},
             {"where nobody can see it", 6.0}}));
        s_work = s_dir->filePath("work.caf");
        KavroRecordingTranscriber::prepareAudio(s_movie->path, s_work, s_movie->duration, {});
    }
    static void TearDownTestSuite()
    {
        delete s_movie;
        delete s_dir;
    }

    static InstalledSpeechModel install(ModelServer& server, const SpeechModelManifest& manifest,
                                        const QString& folder)
    {
        LocalSpeechModelStore store(folder, server.service.clientConfiguration());
        return testing::runTask(store.download(manifest, {}, {}), std::chrono::seconds(60));
    }

    static inline QTemporaryDir* s_dir = nullptr;
    static inline testing::SpokenScriptMovie* s_movie = nullptr;
    static inline QString s_work;
};

void expectStructure(const QList<RecognitionResult>& results, double duration, int* wordCount = nullptr)
{
    double lastSegment = 0;
    double lastWord = 0;
    int words = 0;
    for (const RecognitionResult& result : results) {
        for (const RecognizedSegment& segment : result.segments) {
            EXPECT_LE(lastSegment, segment.start);
            EXPECT_LE(segment.start, segment.end);
            EXPECT_LE(segment.end, duration);
            lastSegment = segment.start;
            for (const RecognizedWordTiming& word : segment.words) {
                EXPECT_FALSE(word.text.trimmed().isEmpty());
                EXPECT_TRUE(segment.start <= word.start && word.start <= word.end && word.end <= segment.end)
                    << word.start << "…" << word.end << " in " << segment.start << "…" << segment.end;
                EXPECT_LE(lastWord, word.start);
                EXPECT_TRUE(word.probability >= 0 && word.probability <= 1);
                lastWord = word.start;
                ++words;
            }
        }
    }
    if (wordCount)
        *wordCount = words;
}

TEST_F(WhisperEngine, DownloadsOnFirstUseThenTranscribesPassagesAndRecordings)
{
    ModelServer server;
    QTemporaryDir dir;
    const SpeechModelManifest manifest = server.serve(server.model);
    auto inner = std::make_shared<KavroWhisperEngine>(manifest);
    auto engine = std::make_shared<PollCountingEngine>(inner);
    KavroLocalWhisper whisper(engine, dir.filePath("models"), server.service.clientConfiguration());

    // First use, a passage of 3 s: downloaded, verified, installed, loaded;
    // every word one run inside the passage.
    const QString passage = dir.filePath("window.caf");
    KavroRecordingTranscriber::extractWindowAudio(s_movie->path, passage, 1.0, 4.0);
    ProgressLog passageLog;
    Background check(whisper.transcribe(passage, true, 3.0, passageLog.callback(), {}));
    ASSERT_TRUE(check.waitDone([&] { return engine->polls + passageLog.texts().size(); }));
    for (const PhoneAutoEditWord& word : check.take())
        EXPECT_TRUE(0 <= word.start && word.start < word.end && word.end <= 3.0);
    EXPECT_EQ(server.service.requestCount(), 1);
    EXPECT_TRUE(passageLog.texts().contains("Loading the local compatibility speech model…"));
    EXPECT_EQ(passageLog.texts().back(), "Rechecking a short passage on this device…");
    EXPECT_TRUE(QFileInfo(dir.filePath("models/" + manifest.folderName + "/ggml-small.en.bin")).isFile());

    // The whole recording through the full transcription: nothing
    // downloaded or loaded again, and the cache names the provider.
    const QString original = dir.filePath("original.mp4");
    ASSERT_TRUE(QFile::copy(s_movie->path, original));
    TranscriptionWorkFolders workFolders;
    ProgressLog log;
    Background run(KavroRecordingTranscriber::transcribe(whisper, workFolders, original, dir.filePath("Transcription"),
                                                         std::nullopt, log.callback(), {}));
    ASSERT_TRUE(run.waitDone([&] { return engine->polls + log.texts().size(); }));
    const QList<PhoneAutoEditWord> words = run.take();
    ASSERT_FALSE(words.isEmpty());
    EXPECT_EQ(server.service.requestCount(), 1);
    EXPECT_FALSE(log.texts().contains("Loading the local compatibility speech model…"));
    EXPECT_TRUE(log.texts().contains("Transcribing the full recording with the local compatibility model…"));
    const QStringList caches = QDir(dir.filePath("Transcription")).entryList({"recording-transcript-v1-*.json"});
    ASSERT_EQ(caches.size(), 1);
    QFile cache(dir.filePath("Transcription/" + caches[0]));
    ASSERT_TRUE(cache.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(cache.readAll()).object().value("provider").toString(),
              "compat-asr-1.1.0-small.en-v1");

    // The engine's own answer for the 40 s work file: ordered, inside the
    // file, words in their segments (random weights make up the words, so
    // only their structure is checked).
    const QList<RecognitionResult> results = engine->transcribe(s_work, {}, {});
    ASSERT_EQ(results.size(), 1);
    ASSERT_FALSE(results[0].segments.isEmpty());
    int count = 0;
    // The work file may hold a few samples past the movie's duration.
    WhisperWorkFileSamples samples(s_work);
    expectStructure(results, double(samples.count()) / WhisperMel::sampleRate, &count);
    EXPECT_GT(count, 0);
    // The second window is decoded too (random weights decide whether it
    // yields a segment).
    EXPECT_GE(inner->lastWork().windows, 2);
}

TEST_F(WhisperEngine, StopsWithinOneTokenAndRefusesWhatItCannotDecode)
{
    ModelServer server;
    QTemporaryDir dir;
    const SpeechModelManifest manifest = server.serve(server.model);
    KavroWhisperEngine engine(manifest);
    EXPECT_THROW(engine.transcribe(s_work, {}, {}), KavroWhisperEngineError);
    engine.load(install(server, manifest, dir.filePath("models")));

    // The stop check is asked before every token: once it says stop,
    // nothing more is decoded and it is not asked again.
    for (const int stopAt : {1, 2, 40, 300}) {
        int polls = 0;
        EXPECT_THROW(engine.transcribe(s_work, {}, [&] { return ++polls >= stopAt; }), CancellationError);
        EXPECT_EQ(polls, stopAt);
    }

    // Options this English-only engine cannot honour are refused, not ignored.
    const std::function<void(DecodingOptions&)> unsupported[] = {
        [](DecodingOptions& o) { o.task = DecodingTask::translate; },
        [](DecodingOptions& o) { o.language = "de"; },
        [](DecodingOptions& o) { o.detectLanguage = true; },
        [](DecodingOptions& o) { o.withoutTimestamps = true; },
        [](DecodingOptions& o) { o.clipTimestamps = {1.0}; },
        [](DecodingOptions& o) { o.promptTokens = {1}; },
        [](DecodingOptions& o) { o.suppressBlank = true; },
        [](DecodingOptions& o) { o.sampleLength = 0; },
    };
    for (const auto& change : unsupported) {
        DecodingOptions options;
        change(options);
        try {
            engine.transcribe(s_work, options, {});
            ADD_FAILURE() << "accepted";
        } catch (const KavroWhisperEngineError& error) {
            EXPECT_EQ(error.kind(), KavroWhisperEngineError::Kind::unsupportedOptions);
        }
    }

    // Empty, shorter than one frame, all silence: no crash, no endless
    // loop; nothing for the first two.
    for (const double seconds : {0.0, 0.005, 4.0}) {
        const QString path = silentWorkFile(dir.filePath(QString("silence-%1.caf").arg(seconds)), seconds);
        const QList<RecognitionResult> results = engine.transcribe(path, {}, {});
        if (seconds < 0.01) {
            EXPECT_TRUE(results.isEmpty()) << seconds;
        }
        expectStructure(results, 4.0);
    }
    // Word timings off: segments without words.
    DecodingOptions untimed;
    untimed.wordTimestamps = false;
    untimed.sampleLength = 20;
    for (const RecognizedSegment& segment : engine.transcribe(s_work, untimed, {}).value(0).segments)
        EXPECT_TRUE(segment.words.isEmpty());
}

TEST_F(WhisperEngine, NeverLoadsAFileOfAnotherDigestOrChangedAfterInstallation)
{
    ModelServer server;
    QTemporaryDir dir;

    // Served bytes that are not the pinned ones are never installed or loaded.
    QByteArray other = server.model;
    other[other.size() / 2] = char(other[other.size() / 2] ^ 0x01);
    auto wrong = std::make_shared<KavroWhisperEngine>(server.serve(other, server.model));
    KavroLocalWhisper whisper(wrong, dir.filePath("wrong"), server.service.clientConfiguration());
    ProgressLog log;
    Background call(whisper.transcribe(s_work, false, s_movie->duration, log.callback(), {}));
    ASSERT_TRUE(call.waitDone());
    EXPECT_TRUE(holds<LocalSpeechModelError>(call.state->error));
    EXPECT_FALSE(whisper.isLoaded());
    EXPECT_FALSE(log.texts().contains("Loading the local compatibility speech model…"));

    // Changed after installation: one byte flipped (same size) fails the
    // recorded SHA-256; another size fails before any weight is read.
    const SpeechModelManifest manifest = server.serve(server.model);
    const InstalledSpeechModel installed = install(server, manifest, dir.filePath("models"));
    const QString path = installed.folder + "/ggml-small.en.bin";
    struct Case {
        QByteArray bytes;
        KavroWhisperEngineError::Kind kind;
    };
    const Case cases[] = {
        {other, KavroWhisperEngineError::Kind::wrongDigest},
        {server.model.left(server.model.size() - 1), KavroWhisperEngineError::Kind::wrongSize},
        {server.model + "x", KavroWhisperEngineError::Kind::wrongSize},
    };
    for (const Case& c : cases) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.bytes);
        file.close();
        KavroWhisperEngine engine(manifest);
        try {
            engine.load(installed);
            ADD_FAILURE() << "loaded";
        } catch (const KavroWhisperEngineError& error) {
            EXPECT_EQ(error.kind(), c.kind);
        }
        EXPECT_THROW(engine.transcribe(s_work, {}, {}), KavroWhisperEngineError) << "not loaded";
    }
    // No recorded digest: refused as well.
    QFile restore(path);
    ASSERT_TRUE(restore.open(QIODevice::WriteOnly | QIODevice::Truncate));
    restore.write(server.model);
    restore.close();
    InstalledSpeechModel unrecorded = installed;
    unrecorded.sha256.clear();
    KavroWhisperEngine engine(manifest);
    EXPECT_THROW(engine.load(unrecorded), KavroWhisperEngineError);
    engine.load(installed);
}

TEST(WhisperEnginePin, PinnedSettingsAndMalformedOnesFailBeforeAnyRequest)
{
    // The pinned settings as built: one file under the engine's name, its
    // folder named after its own SHA-1, and a manifest the store accepts.
    const SpeechModelManifest pinned = kavroPinnedSpeechModel();
    ASSERT_EQ(pinned.files.size(), 1);
    EXPECT_EQ(pinned.files[0].name, kavroSpeechModelFileName);
    EXPECT_EQ(pinned.files[0].algorithm, SpeechModelFile::DigestAlgorithm::sha1);
    EXPECT_EQ(pinned.folderName, "whisper-small.en-" + pinned.files[0].digest.left(12));
    EXPECT_NO_THROW(LocalSpeechModelStore::checkManifest(pinned));

    ModelServer server;
    const SpeechModelManifest served = server.serve(server.model);
    const QString url = served.files[0].url.toString();
    const QString sha1 = served.files[0].digest;
    const QString bytes = QString::number(served.files[0].byteCount);
    struct Case {
        QString url, sha1, bytes;
    };
    QString http = url;
    http.replace("https:", "http:");
    const Case cases[] = {
        {"", sha1, bytes},
        {http, sha1, bytes},
        {"https://", sha1, bytes},
        {url, "", bytes},
        {url, sha1.left(39), bytes},
        {url, sha1.toUpper(), bytes},
        {url, sha1.left(39) + "g", bytes},
        {url, sha1, ""},
        {url, sha1, "0"},
        {url, sha1, "-1"},
        {url, sha1, "12kB"},
        {url, sha1, " " + bytes},
    };
    QTemporaryDir dir;
    LocalSpeechModelStore store(dir.filePath("models"), server.service.clientConfiguration());
    for (const Case& c : cases) {
        try {
            testing::runTask(store.download(kavroSpeechModelManifest(c.url, c.sha1, c.bytes), {}, {}));
            ADD_FAILURE() << "downloaded " << c.url.toStdString() << " " << c.sha1.toStdString();
        } catch (const LocalSpeechModelError& error) {
            EXPECT_EQ(error.kind(), LocalSpeechModelError::Kind::invalidManifest) << c.bytes.toStdString();
        }
    }
    EXPECT_EQ(server.service.requestCount(), 0);
}

} // namespace
} // namespace kavro
