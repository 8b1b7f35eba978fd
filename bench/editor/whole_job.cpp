// The whole job after REC, on two cores: a take of a person reading a script
// (10 minutes unless told otherwise) goes through what the editor runs for a
// user, stage by stage, and the sum is measured against the take's length.
//
// Made first, not timed as part of the job (a take is recorded in real time):
//  - the speech: libespeak-ng reads a script of made-up sentences at 160 words
//    a minute in a quiet room (-55 dBFS of noise); every seventh line is broken
//    off after four words and read again, every tenth is followed by a long
//    pause, and one in 25 is said otherwise (a word changed, some left out),
//    so the wording judge has questions;
//  - the take: the live movie writer the recording uses (1920 × 1080, 30
//    frames a second, libx264 veryfast CRF 18, AAC) is handed a moving picture
//    with temporal noise, as a camera's picture of a person never stands still,
//    and the speech, as fast as it takes them;
//  - the speech model: a file generated with the dimensions of "small.en"
//    (768 wide, 12 heads, 12 encoder and 12 decoder layers, the full
//    vocabulary, half precision, the published layout; random weights), placed
//    by hand in the model store and adopted there as a user would;
//  - the account: the local account service program (kavro-account-service,
//    on loopback) with its own wording judge, signed in through its page.
//
// The job, each stage timed (wall and processor seconds):
//  1. silence analysis: the sound levels the editor measures when it opens
//     the take (PhoneSilenceAnalyzer::measure);
//  2. transcription: the full transcription the auto edit starts with
//     (KavroRecordingTranscriber::transcribe through KavroLocalWhisper and
//     KavroWhisperEngine, with the engine's own decoding options): the 16 kHz
//     work file, loading the model and its digest check, recognition, cache;
//  3. auto edit: PhoneAutoEdit::run as the editor calls it, with the owner-
//     bound backend (KavroOwnedAutoEditBackend) asking the service's judge,
//     then the review and its kept ranges as the editor builds them;
//  4. export: VideoExport::export_ of the kept ranges into the project folder.
// Random weights recognize no word, so between 2 and 3 the transcript cache is
// rewritten with the synthesizer's own words and times: the auto edit then
// plans the cut a model that heard the speech would give it. Their windows
// also fail the decoding's checks, so most are decoded again at each fallback
// temperature (two to three times the time of decoding each once), which a
// real model on clear speech rarely needs; with "nofallback" the engine
// decodes each window once, a stand-in for that case.
//
// Run it pinned, one benchmark at a time:
//   flock /tmp/kavro-bench.lock taskset -c 0,1 build/ci/bench/bench_whole_job 10
// (it also pins itself to the first two CPUs it may use).
// Usage: bench_whole_job [minutes] [nofallback]   (default 10 minutes)
// Prints each stage's seconds, the job's total as a fraction of the take's
// length (below 1: the whole job takes less time than the take), the export's
// frames per second, and the load average before and after.

#include "../BenchFiles.h"
#include "account/KavroOwnedAutoEditBackend.h"
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "autoedit/PhoneAutoEdit.h"
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "base/Clock.h"
#include "base/UuidText.h"
#include "editor/KavroEditModel.h"
#include "editor/VideoExport.h"
#include "media/LiveMovieWriter.h"
#include "media/MediaProbe.h"
#include "media/PixelBuffer.h"
#include "model/KavroEditPreferences.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "review/KavroReviewDecisions.h"
#include "review/KavroTimelineDocument.h"
#include "testing/SpokenScript.h"
#include "testing/WhisperTestModel.h"
#include "transcription/AlternatePassages.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/KavroWhisperEngine.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kavro;
using bench::cpuSeconds;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrameRate = 30;
// The picture's temporal noise: each luma sample moves by up to this much from
// one picture to the next.
constexpr int kNoise = 4;

std::string loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return "?";
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2).toStdString();
}

// ---- the script and its reading --------------------------------------------------------------

const char* const kSubjects[] = {"The baker", "My neighbour", "Our teacher", "The old captain", "A young painter",
                                 "The farmer", "Her brother", "The gardener", "Our guide", "The driver",
                                 "A quiet student", "The pilot"};
const char* const kVerbs[] = {"carries", "paints", "repairs", "finds", "cleans", "measures",
                              "opens", "moves", "checks", "sells", "builds", "counts"};
const char* const kAdjectives[] = {"green", "heavy", "wooden", "small", "bright", "narrow",
                                   "broken", "golden", "quiet", "round", "empty", "yellow"};
const char* const kObjects[] = {"table", "basket", "window", "ladder", "boat", "lamp",
                                "bridge", "garden gate", "bicycle", "kettle", "map", "fence"};
const char* const kPlaces[] = {"near the river", "before the market opens", "in the morning light",
                               "behind the old station", "after a long lunch", "on the hill above town",
                               "during the summer fair", "next to the harbour", "under the tall trees",
                               "at the end of the street", "before the rain starts", "with a little help"};
// What a reader says instead of a word of the script.
const char* const kOtherWords[][2] = {
    {"carries", "holds"}, {"paints", "colours"}, {"repairs", "fixes"}, {"finds", "discovers"},
    {"cleans", "washes"}, {"measures", "gauges"}, {"opens", "unlocks"}, {"moves", "shifts"},
    {"checks", "inspects"}, {"sells", "trades"}, {"builds", "makes"}, {"counts", "tallies"},
    {"old", "aged"}, {"young", "junior"}, {"quiet", "silent"}, {"the", "that"},
};

// The sentence said otherwise, as the planner asks the wording judge about
// it: its first and last words as written, one word said differently and
// enough others left out that under 72 % of the sentence is read as written
// (the planner takes a reading with more as it is), each change followed by
// a word read as written (a run of changes would end the matching reading
// before the sentence does, and more than two words of the reader's own would
// rule it out).
QString paraphrased(const QString& sentence)
{
    QStringList words = sentence.split(QLatin1Char(' '));
    const qsizetype n = words.size();
    qsizetype leftOut = 0;
    while (double(n - 1 - leftOut) / double(n) >= 0.72)
        ++leftOut;
    QStringList said;
    qsizetype changes = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const bool change = i >= 2 && i % 2 == 0 && i < n - 1 && changes < 1 + leftOut;
        if (!change) {
            said.append(words[i]);
            continue;
        }
        if (changes++ == 0) {
            QString other;
            for (const auto& pair : kOtherWords) {
                if (words[i] == QLatin1String(pair[0]))
                    other = QLatin1String(pair[1]);
            }
            if (!other.isEmpty()) {
                said.append(other);
                continue;
            }
        }
    }
    return said.join(QLatin1Char(' '));
}

struct Sentence {
    QString written; // without the full stop
    QString paraphrase;
};

// `count` different sentences, the same ones on every run.
QList<Sentence> sentences(int count)
{
    std::mt19937 random(11);
    const auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    QSet<QString> used;
    QList<Sentence> made;
    while (made.size() < count) {
        const int subject = pick(12), verb = pick(12), adjective = pick(12), object = pick(12), place = pick(12);
        const QString written = QStringLiteral("%1 %2 the %3 %4 %5")
                                    .arg(QLatin1String(kSubjects[subject]), QLatin1String(kVerbs[verb]),
                                         QLatin1String(kAdjectives[adjective]), QLatin1String(kObjects[object]),
                                         QLatin1String(kPlaces[place]));
        if (used.contains(written))
            continue;
        used.insert(written);
        made.append({written, paraphrased(written)});
    }
    return made;
}

// How the take reads the script: broken-off starts read again, long pauses
// now and then, and one sentence in 25 said otherwise.
QList<kavro::testing::SpokenLine> reading(const QList<Sentence>& script)
{
    QList<kavro::testing::SpokenLine> lines;
    for (int i = 0; i < script.size(); ++i) {
        if (i % 7 == 3)
            lines.append({script[i].written.section(QLatin1Char(' '), 0, 3), 1.2});
        lines.append({i % 25 == 5 ? script[i].paraphrase : script[i].written, i % 10 == 9 ? 2.5 : 0.7});
    }
    return lines;
}

QString scriptText(const QList<Sentence>& script)
{
    QStringList text;
    for (const Sentence& sentence : script)
        text.append(sentence.written + QLatin1Char('.'));
    return text.join(QLatin1Char(' '));
}

struct Speech {
    QList<Sentence> script;
    kavro::testing::SpokenScriptSpeech voice;
};

// The reading of as many sentences as fit in `seconds`, with silence after
// the last one up to exactly `seconds` (the user presses stop a moment later).
Speech speak(double seconds)
{
    kavro::testing::SpokenScriptOptions options;
    options.leadIn = 1.0;
    options.roomNoiseDBFS = -55;
    const auto lengthOf = [](const kavro::testing::SpokenScriptSpeech& voice) {
        return double(voice.samples.size()) / voice.sampleRate;
    };
    // A first guess of a sentence's length from a few of them.
    int count = 14;
    Speech speech;
    speech.script = sentences(count);
    speech.voice = kavro::testing::speakScript(reading(speech.script), options);
    const double perSentence = lengthOf(speech.voice) / count;
    count = std::max(1, int(seconds * 0.98 / perSentence));
    for (;;) {
        speech.script = sentences(count);
        speech.voice = kavro::testing::speakScript(reading(speech.script), options);
        const double over = lengthOf(speech.voice) - seconds;
        if (over <= 0 || count == 1)
            break;
        count = std::max(1, count - int(std::ceil(over / perSentence)) - 1);
    }
    std::mt19937 room(13);
    const double amplitude = std::pow(10.0, *options.roomNoiseDBFS / 20) * std::sqrt(3.0);
    std::uniform_real_distribution<double> noise(-amplitude, amplitude);
    const qsizetype total = qsizetype(std::llround(seconds * speech.voice.sampleRate));
    while (speech.voice.samples.size() < total)
        speech.voice.samples.append(float(noise(room)));
    speech.voice.samples.resize(total);
    return speech;
}

// ---- the take ---------------------------------------------------------------------------------

// A moving picture with temporal noise: two slow waves drift across it and
// every luma sample gets a new offset of up to ±kNoise each picture.
class Pictures {
public:
    Pictures()
        : m_wave(kWidth + kHeight + 4 * 60 * 60 * kFrameRate)
        , m_noise(std::size_t(1) << 23)
    {
        for (std::size_t i = 0; i < m_wave.size(); ++i)
            m_wave[i] = std::uint8_t(128 + 70 * std::sin(double(i) / 37.0) + 20 * std::sin(double(i) / 5.3));
        std::mt19937 random(5);
        for (auto& value : m_noise)
            value = std::int8_t(int(random() % (2 * kNoise + 1)) - kNoise);
    }

    PixelBuffer picture(int t)
    {
        PixelBuffer picture = PixelBuffer::allocate(kWidth, kHeight);
        const std::size_t mask = m_noise.size() - 1;
        const std::size_t offset = m_random();
        const std::size_t shift = std::size_t(t) % (m_wave.size() - kWidth - kHeight);
        for (int y = 0; y < kHeight; ++y) {
            std::uint8_t* row = picture.mutableData(0) + y * picture.stride(0);
            const int vertical = m_wave[std::size_t(y) + shift / 2];
            const std::size_t at = offset + std::size_t(y) * kWidth;
            for (int x = 0; x < kWidth; ++x) {
                const int value = (m_wave[std::size_t(x) + shift] + vertical) / 2 + m_noise[(at + std::size_t(x)) & mask];
                row[x] = std::uint8_t(std::clamp(value, 16, 235));
            }
        }
        for (int y = 0; y < kHeight / 2; ++y) {
            std::uint8_t* row = picture.mutableData(1) + y * picture.stride(1);
            for (int x = 0; x < kWidth / 2; ++x) {
                row[2 * x] = std::uint8_t(96 + m_wave[std::size_t(x) + shift / 3] / 4);
                row[2 * x + 1] = std::uint8_t(96 + m_wave[std::size_t(y) + shift / 4] / 4);
            }
        }
        return picture;
    }

private:
    std::vector<std::uint8_t> m_wave;
    std::vector<std::int8_t> m_noise;
    std::mt19937_64 m_random{9};
};

// Records `seconds` of pictures and the voice with the live movie writer; its
// error, or nothing.
std::optional<QString> recordTake(const QString& path, double seconds, const kavro::testing::SpokenScriptSpeech& voice)
{
    LiveMovieSettings settings;
    settings.videoSize = QSize(kWidth, kHeight);
    settings.frameRate = kFrameRate;
    std::optional<QString> failure;
    QMutex lock;
    LiveMovieEvents events;
    events.finished = [&](const QString&, const std::optional<QString>& error) {
        QMutexLocker locked(&lock);
        failure = error;
    };
    LiveMovieWriter writer(path, settings, events);
    writer.start();
    Pictures pictures;
    const LivePcmFormat pcm{voice.sampleRate, 1, true};
    // The microphone's pieces: 10 ms.
    const qsizetype piece = voice.sampleRate / 100;
    qsizetype sample = 0;
    const auto soundUpTo = [&](qint64 timeUs) {
        while (sample < voice.samples.size() && sample * 1000000 / voice.sampleRate <= timeUs) {
            const qsizetype count = std::min(piece, voice.samples.size() - sample);
            const QByteArray bytes(reinterpret_cast<const char*>(voice.samples.constData() + sample),
                                   count * qsizetype(sizeof(float)));
            while (!writer.appendAudio(bytes, pcm, sample * 1000000 / voice.sampleRate))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            sample += count;
        }
    };
    const int frames = int(std::llround(seconds * kFrameRate));
    for (int i = 0; i < frames; ++i) {
        const qint64 time = qint64(i) * 1000000 / kFrameRate;
        soundUpTo(time);
        const PixelBuffer picture = pictures.picture(i);
        while (!writer.appendVideo(picture, time))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if ((i + 1) % (60 * kFrameRate) == 0) {
            std::printf("  %d of %d minutes written\n", (i + 1) / (60 * kFrameRate), frames / (60 * kFrameRate));
            std::fflush(stdout);
        }
    }
    soundUpTo(qint64(std::llround(seconds * 1e6)));
    writer.stop();
    writer.waitUntilFinished();
    QMutexLocker locked(&lock);
    if (failure)
        return failure;
    const LiveMovieStatistics statistics = writer.statistics();
    if (statistics.videoFramesWritten != frames)
        return QStringLiteral("%1 of %2 pictures written").arg(statistics.videoFramesWritten).arg(frames);
    return std::nullopt;
}

// ---- the speech model -------------------------------------------------------------------------

// Writes a model of small.en's dimensions into `storeFolder` as a user places
// a file by hand; its manifest (an address on loopback where nothing is
// served, never asked: the file is adopted, not downloaded).
SpeechModelManifest placeModel(const QString& storeFolder)
{
    kavro::testing::WhisperTestModelSpec spec = kavro::testing::WhisperTestModelSpec::smallEn();
    spec.publishedLayout = true;
    QDir().mkpath(storeFolder);
    const QString path = QDir(storeFolder).filePath(QString::fromLatin1(kavroSpeechModelFileName));
    kavro::testing::writeWhisperTestModel(path, spec);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("the generated model cannot be read");
    QCryptographicHash sha1(QCryptographicHash::Sha1);
    sha1.addData(&file);
    return kavroSpeechModelManifest(QStringLiteral("https://127.0.0.1:9/") + QLatin1String(kavroSpeechModelFileName),
                                    QString::fromLatin1(sha1.result().toHex()), QString::number(file.size()));
}

// A decoding engine that decodes each window once: what the engine costs when
// a window passes its checks at the first temperature.
class WithoutFallback final : public LocalSpeechEngine {
public:
    explicit WithoutFallback(std::shared_ptr<LocalSpeechEngine> engine)
        : m_engine(std::move(engine))
    {
    }
    SpeechModelManifest model() const override { return m_engine->model(); }
    void load(const InstalledSpeechModel& model) override { m_engine->load(model); }
    QList<RecognitionResult> transcribe(const QString& audioPath, const DecodingOptions& options,
                                        const StopCheck& shouldStop) override
    {
        DecodingOptions once = options;
        once.temperatureFallbackCount = 0;
        return m_engine->transcribe(audioPath, once, shouldStop);
    }

private:
    std::shared_ptr<LocalSpeechEngine> m_engine;
};

// ---- the stages -------------------------------------------------------------------------------

struct Stage {
    const char* name;
    double wall = 0;
    double cpu = 0;
};

// Progress texts as they change, from any thread.
class ProgressPrinter {
public:
    explicit ProgressPrinter(const char* stage)
        : m_stage(stage)
        , m_start(std::chrono::steady_clock::now())
    {
    }
    void operator()(const QString& text)
    {
        QMutexLocker locked(&m_lock);
        if (text == m_last)
            return;
        m_last = text;
        std::printf("  [%s %6.1f s] %s\n", m_stage,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(),
                    qPrintable(text));
        std::fflush(stdout);
    }
    std::function<void(const QString&)> callback()
    {
        return [this](const QString& text) { (*this)(text); };
    }

private:
    const char* m_stage;
    std::chrono::steady_clock::time_point m_start;
    QMutex m_lock;
    QString m_last;
};

// Runs `work` (which returns its failure text, empty on success) as one timed stage.
bool timed(Stage& stage, const std::function<QString()>& work)
{
    const double cpu0 = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    const QString failure = work();
    stage.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stage.cpu = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    std::printf("%-20s %8.1f s wall %8.1f s cpu%s%s\n", stage.name, stage.wall, stage.cpu,
                failure.isEmpty() ? "" : "   failed: ", qPrintable(failure));
    std::fflush(stdout);
    return failure.isEmpty();
}

} // namespace

int main(int argc, char** argv)
{
    if (!bench::pinToTwoCpus()) {
        std::fprintf(stderr, "cannot pin to two CPUs\n");
        return 1;
    }
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!(minutes >= 0.25 && minutes <= 120)) {
        std::fprintf(stderr, "usage: bench_whole_job [minutes (0.25 to 120)] [nofallback]\n");
        return 2;
    }
    const bool fallback = !(argc > 2 && std::strcmp(argv[2], "nofallback") == 0);
    const double takeSeconds = minutes * 60;

    // Everything the run makes (a 10-minute take and its cut are a few GB) is
    // removed at the end.
    QTemporaryDir dir(QDir::temp().filePath(QStringLiteral("kavro-bench-whole-job-XXXXXX")));
    if (!dir.isValid())
        return 1;
    // Whatever asks for the user's folders gets these.
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        const QString folder = dir.filePath(QString::fromLatin1(variable));
        QDir().mkpath(folder);
        qputenv(variable, QFile::encodeName(folder));
    }
    QCoreApplication app(argc, argv);
    const QString projectFolder = dir.filePath(QStringLiteral("Projects/") + uuidUpperString(QUuid::createUuid()));
    QDir().mkpath(projectFolder);
    const QString take = QDir(projectFolder).filePath(QStringLiteral("original.mov"));
    const QString transcriptionFolder = QDir(projectFolder).filePath(QStringLiteral("Transcription"));

    // ---- before the job
    std::printf("speaking the script…\n");
    std::fflush(stdout);
    const auto speechStart = std::chrono::steady_clock::now();
    const Speech speech = speak(takeSeconds);
    std::printf("%lld sentences, %lld words spoken in %.1f s (%.1f s)\n", qlonglong(speech.script.size()),
                qlonglong(speech.voice.words.size()), takeSeconds,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - speechStart).count());
    // The words as a model that heard the speech would give them.
    QList<PhoneAutoEditWord> heard = speech.voice.words;
    for (PhoneAutoEditWord& word : heard)
        word.confidence = 0.9;
    try {
        const KavroScriptTakePlanner::Prepared prepared =
            KavroScriptTakePlanner::prepare(heard, scriptText(speech.script), {}, takeSeconds);
        std::printf("%lld wording questions for the judge\n", qlonglong(prepared.semanticQuestions.size()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the script and its reading do not plan: %s\n", e.what());
        return 1;
    }
    std::printf("recording the take with the live movie writer…\n");
    std::fflush(stdout);
    const auto takeStart = std::chrono::steady_clock::now();
    if (const std::optional<QString> failure = recordTake(take, takeSeconds, speech.voice)) {
        std::fprintf(stderr, "the take could not be written: %s\n", qPrintable(*failure));
        return 1;
    }
    const double takeWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - takeStart).count();
    double takeDuration = 0;
    try {
        takeDuration = probePlayableMovie(take).duration;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the take does not play: %s\n", e.what());
        return 1;
    }
    std::printf("take: %.1f s, %.0f MB (%.1f Mb/s), written in %.1f s (%.1f pictures a second)\n", takeDuration,
                double(QFileInfo(take).size()) / 1e6, double(QFileInfo(take).size()) * 8 / 1e6 / takeDuration,
                takeWall, takeSeconds * kFrameRate / takeWall);

    std::printf("generating the speech model…\n");
    std::fflush(stdout);
    const QString modelStore = dir.filePath(QStringLiteral("XDG_CACHE_HOME/KavroVrel/LocalSpeechModels"));
    SpeechModelManifest manifest;
    try {
        manifest = placeModel(modelStore);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the model could not be written: %s\n", e.what());
        return 1;
    }
    const auto whisperEngine = std::make_shared<KavroWhisperEngine>(manifest);
    std::shared_ptr<LocalSpeechEngine> engine = whisperEngine;
    if (!fallback)
        engine = std::make_shared<WithoutFallback>(engine);
    KavroLocalWhisper whisper(engine, modelStore);
    const QString adopted = bench::runToCompletion(whisper.modelStore().adoptPlacedModel(manifest, {}));
    if (!adopted.isEmpty() || !whisper.modelStore().installedModel(manifest)) {
        std::fprintf(stderr, "the placed model was not adopted: %s\n", qPrintable(adopted));
        return 1;
    }
    TranscriptionWorkFolders workFolders;
    KavroRecordingTranscriber::AlternateCacheWriter cacheWriter;

    std::printf("starting the account service and signing in…\n");
    std::fflush(stdout);
    const QString serviceData = dir.filePath(QStringLiteral("service"));
    QDir().mkpath(serviceData);
    SystemClock clock;
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    std::unique_ptr<kavro::testing::ServiceProcess> service;
    std::unique_ptr<kavro::testing::Client> client;
    try {
        service = std::make_unique<kavro::testing::ServiceProcess>(serviceData);
        client = std::make_unique<kavro::testing::Client>(*service, secrets, settings, clock);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the account service did not start: %s\n", e.what());
        return 1;
    }
    const QString signedIn =
        kavro::testing::signInThroughPage(*service, *client->account, QStringLiteral("Editor"), clock);
    if (signedIn != QStringLiteral("<no error>") || !client->account->session()) {
        std::fprintf(stderr, "signing in failed: %s\n", qPrintable(signedIn));
        return 1;
    }
    const QString owner = client->account->session()->accountID;

    // ---- the job
    std::printf("\nthe job, on two CPUs, for a take of %.1f s (decoding %s)\n", takeDuration,
                fallback ? "with the engine's fallback" : "each window once");
    const std::string loadBefore = loadAverage();
    std::printf("load average before: %s\n", loadBefore.c_str());
    std::fflush(stdout);
    Stage stages[] = {{"silence analysis"}, {"transcription"}, {"auto edit"}, {"export"}};

    std::optional<PhoneSilenceAnalysis> analysis;
    if (!timed(stages[0], [&] {
            try {
                analysis = bench::resultOf(PhoneSilenceAnalyzer::measure(take));
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        }))
        return 1;

    ProgressPrinter transcribing("transcription");
    qlonglong recognized = -1;
    timed(stages[1], [&] {
        try {
            recognized = bench::resultOf(KavroRecordingTranscriber::transcribe(
                                                  whisper, workFolders, take, transcriptionFolder, std::nullopt,
                                                  transcribing.callback(), {}))
                             .size();
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return QString();
    });
    if (recognized >= 0)
        std::printf("  %lld words recognized by the generated model, %d windows decoded\n", recognized,
                    whisperEngine->lastWork().windows);

    // What a model that heard the speech would have cached.
    try {
        const KavroRecordingTranscriber::Identity identity = KavroRecordingTranscriber::identity(take);
        KavroRecordingTranscriber::saveCache({KavroRecordingTranscriber::cacheVersion, identity, takeDuration,
                                              QLatin1String(KavroRecordingTranscriber::compatibilityProvider), heard},
                                             transcriptionFolder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the transcript could not be cached: %s\n", e.what());
        return 1;
    }

    ProgressPrinter editing("auto edit");
    QList<ClipRange> kept;
    int questions = 0;
    if (!timed(stages[2], [&] {
            try {
                KavroOwnedAutoEditBackend owned(*client->account, owner);
                struct CountingBackend final : PhoneAutoEditBackend {
                    PhoneAutoEditBackend* inner = nullptr;
                    int* requests = nullptr;
                    QCoro::Task<QByteArray> performAutoEditRequestData(QString path, QByteArray body,
                                                                       double timeout) override
                    {
                        ++*requests;
                        QCoro::Task<QByteArray> asking =
                            inner->performAutoEditRequestData(std::move(path), std::move(body), timeout);
                        co_return co_await std::move(asking);
                    }
                } backend;
                backend.inner = &owned;
                backend.requests = &questions;
                // The editor's defaults for an account that saved none.
                const KavroEditPreferences preferences = KavroEditPreferences{}.sanitized();
                PhoneSilenceParams params;
                params.threshold = preferences.thresholdDB + 60;
                params.minimumSilence = preferences.minimumSilence;
                params.minimumClip = PhoneAutoEdit::customMinimumClip;
                params.padding = preferences.clipPadding;
                const PhoneAutoEdit::IsCurrent isCurrent = []() -> QCoro::Task<bool> { co_return true; };
                const PhoneAutoEditResult result = bench::resultOf(PhoneAutoEdit::run(
                    {whisper, workFolders, cacheWriter}, *analysis, take, scriptText(speech.script), backend,
                    transcriptionFolder, params, preferences.pausePacing != KavroPausePacing::custom,
                    preferences.pausePacing, {}, isCurrent, std::nullopt, editing.callback(), {}));
                // The review as the editor builds it from the plan.
                QList<ReviewClip> planned;
                for (const PhoneAutoEditClip& clip : result.clips)
                    planned.append(KavroEditModel::reviewClip(clip));
                const QString identity = owner + QStringLiteral("|bench|") + take;
                const double frame = 1.0 / analysis->fps;
                KavroTimelineDocument::build(planned, identity, result.sourceWords, takeDuration, frame);
                const QList<ReviewClip> applied = KavroReviewDecisions::apply(planned, analysis, {});
                const KavroTimelineDocument document =
                    KavroTimelineDocument::build(applied, identity, result.sourceWords, takeDuration, frame);
                for (const KavroClipTrimming::SecondsRange& range : document.keptRanges())
                    kept.append({range.lower, range.upper});
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        }))
        return 1;
    double cutSeconds = 0;
    for (const ClipRange& range : kept)
        cutSeconds += range.end - range.start;
    std::printf("  %d requests to the wording judge; %lld kept sections, %.1f s of %.1f s\n", questions,
                qlonglong(kept.size()), cutSeconds, takeDuration);

    const QString exported =
        QDir(projectFolder).filePath(QStringLiteral("KavroVrel-") + uuidUpperString(QUuid::createUuid()) + ".mp4");
    if (!timed(stages[3], [&] {
            try {
                bench::resultOf(VideoExport::export_(take, kept, exported));
            } catch (const std::exception& e) {
                return QString::fromUtf8(e.what());
            }
            return QString();
        }))
        return 1;
    const std::string loadAfter = loadAverage();

    double exportedDuration = 0;
    try {
        exportedDuration = probePlayableMovie(exported).duration;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the export does not play: %s\n", e.what());
    }

    double total = 0;
    double totalCpu = 0;
    std::printf("\n%-20s %10s %10s %14s\n", "stage", "wall s", "cpu s", "of the take");
    for (const Stage& stage : stages) {
        total += stage.wall;
        totalCpu += stage.cpu;
        std::printf("%-20s %10.1f %10.1f %14.3f\n", stage.name, stage.wall, stage.cpu, stage.wall / takeDuration);
    }
    std::printf("%-20s %10.1f %10.1f %14.3f   goal: below 1\n", "whole job", total, totalCpu, total / takeDuration);
    std::printf("export: %.1f s of cut (%.1f s exported, %.0f MB) at %.1f frames a second\n", cutSeconds,
                exportedDuration, double(QFileInfo(exported).size()) / 1e6,
                cutSeconds * kFrameRate / stages[3].wall);
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), loadAfter.c_str());
    return 0;
}
