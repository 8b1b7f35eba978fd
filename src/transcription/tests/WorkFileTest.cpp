#include "transcription/KavroRecordingTranscriber.h"

#include "testing/SyntheticMedia.h"
#include "transcription/AlternatePassages.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace kavro::KavroRecordingTranscriber {
namespace {

using testing::AudioGap;
using testing::SyntheticAudioCodec;
using testing::SyntheticMovie;

constexpr float kLevel = 0.25f;

// Runs of equal samples in the work file: (value is zero, length).
struct Stretch {
    bool silent;
    qint64 frames;
    friend bool operator==(const Stretch&, const Stretch&) = default;
};

void PrintTo(const Stretch& stretch, std::ostream* os)
{
    *os << (stretch.silent ? "silence " : "audio ") << stretch.frames;
}

class WorkFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // A movie whose first audio track is 16 kHz float PCM of constant `kLevel`,
    // so that silence and audio in the work file are told apart exactly.
    QString movie(const QString& name, SyntheticMovie spec, qint64 frames)
    {
        spec.video = false;
        spec.audioCodec = SyntheticAudioCodec::pcmFloat;
        spec.sampleRate = 16000;
        spec.samples = QVector<float>(frames, kLevel);
        const QString path = m_dir.filePath(name);
        testing::writeSyntheticMovie(path, spec);
        return path;
    }

    QString workFile() const { return m_dir.filePath("original.caf"); }

    // The work file as ffmpeg reads it, after ffprobe confirms its format.
    QVector<float> readWorkFile()
    {
        QProcess probe;
        probe.start("ffprobe", {"-v", "error", "-show_entries", "format=format_name:stream=codec_name,sample_rate,channels",
                                "-of", "compact", workFile()});
        EXPECT_TRUE(probe.waitForFinished(30000));
        const QString info = QString::fromUtf8(probe.readAllStandardOutput());
        EXPECT_TRUE(info.contains("codec_name=pcm_f32le|sample_rate=16000|channels=1")) << info.toStdString();
        EXPECT_TRUE(info.contains("format_name=caf")) << info.toStdString();

        QProcess decode;
        decode.start("ffmpeg", {"-v", "error", "-i", workFile(), "-f", "f32le", "-"});
        EXPECT_TRUE(decode.waitForFinished(60000));
        EXPECT_EQ(decode.exitCode(), 0) << decode.readAllStandardError().toStdString();
        const QByteArray bytes = decode.readAllStandardOutput();
        QVector<float> samples(bytes.size() / 4);
        std::memcpy(samples.data(), bytes.constData(), size_t(samples.size()) * 4);
        return samples;
    }

    QList<Stretch> stretches()
    {
        QList<Stretch> result;
        for (float sample : readWorkFile()) {
            const bool silent = sample == 0.0f;
            if (!silent && sample != kLevel) {
                ADD_FAILURE() << "unexpected sample " << sample;
                return {};
            }
            if (result.isEmpty() || result.back().silent != silent)
                result.append({silent, 0});
            result.back().frames += 1;
        }
        return result;
    }

    QTemporaryDir m_dir;
};

TEST_F(WorkFileTest, KeepsTheMovieTimeline)
{
    struct Case {
        const char* name;
        SyntheticMovie spec;
        qint64 frames;
        double duration;
        QList<Stretch> expected;
    };
    // Gaps end on whole milliseconds (Matroska's time unit), so that the
    // audio after them is timed exactly; their length comes from where the
    // audio before them stops.
    auto gapped = [](qint64 before, qint64 gap) {
        SyntheticMovie spec;
        spec.gaps = {AudioGap{double(before) / 16000, double(gap) / 16000}};
        return spec;
    };
    SyntheticMovie late;
    late.audioStart = 0.5;
    const QList<Case> cases{
        {"buffers that follow each other", {}, 16000, 1.0, {{false, 16000}}},
        {"audio 0.5 s after the start", late, 8000, 1.0, {{true, 8000}, {false, 8000}}},
        {"a gap of 80 frames stays open", gapped(15920, 80), 16080, 2.0, {{false, 16080}}},
        {"a gap of 81 frames is filled", gapped(15919, 81), 16000, 2.0, {{false, 15919}, {true, 81}, {false, 81}}},
        {"a gap of 16,050 frames: one chunk, 50 frames left open", gapped(15950, 16050), 16000, 3.0,
         {{false, 15950}, {true, 16000}, {false, 50}}},
        {"a gap of 2.5 s", gapped(8000, 40000), 16000, 4.0, {{false, 8000}, {true, 40000}, {false, 8000}}},
        {"audio after the duration: silence up to it, the audio whole", late, 8000, 0.25,
         {{true, 4000}, {false, 8000}}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = movie(QString("m%1.mkv").arg(index++), c.spec, c.frames);
        QFile::remove(workFile());
        prepareAudio(source, workFile(), c.duration);
        EXPECT_EQ(stretches(), c.expected);
    }
}

TEST_F(WorkFileTest, SilenceChunksAndTimes)
{
    // The chunking of a 2.5 s gap: 16,000, 16,000 and 8,000 frames.
    EXPECT_EQ(silenceTarget(2.5, 10), 40000);
    struct Case {
        double time;
        double duration;
        std::optional<qint64> target;
    };
    const QList<Case> cases{
        {0, 10, std::nullopt},     {-0.5, 10, std::nullopt},   {std::nan(""), 10, std::nullopt},
        {INFINITY, 10, std::nullopt}, {0.5, 10, 8000},          {3, 2, 32000},
        {1.00003, 10, 16000},      {0.5, std::nan(""), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(silenceTarget(c.time, c.duration), c.target);
    }
}

TEST_F(WorkFileTest, UsesTheFirstAudioTrackOfARealMovie)
{
    // AAC at 48 kHz with a video track, a 440 Hz tone first and an 880 Hz one second.
    SyntheticMovie spec;
    spec.duration = 2;
    spec.secondAudioTrack = true;
    const QString source = m_dir.filePath("two.mp4");
    testing::writeSyntheticMovie(source, spec);
    prepareAudio(source, workFile(), 2);
    const QVector<float> samples = readWorkFile();
    EXPECT_NEAR(double(samples.size()), 32000, 1100);
    // Sign changes over the middle second: 880 for 440 Hz.
    int crossings = 0;
    for (qsizetype i = 8001; i < 24000 && i < samples.size(); ++i)
        crossings += (samples[i - 1] < 0) != (samples[i] < 0);
    EXPECT_NEAR(crossings, 880, 10);
}

TEST_F(WorkFileTest, Failures)
{
    SyntheticMovie silentMovie;
    silentMovie.audio = false;
    const QString noAudio = m_dir.filePath("silent.mp4");
    testing::writeSyntheticMovie(noAudio, silentMovie);
    try {
        prepareAudio(noAudio, workFile(), 1);
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), Failure::Kind::noAudio);
    }
    EXPECT_FALSE(QFileInfo::exists(workFile()));

    // Not a movie: the reader's own error.
    const QString junk = m_dir.filePath("junk.mov");
    testing::writeRandomFile(junk, 4096);
    EXPECT_THROW(prepareAudio(junk, workFile(), 1), Error);

    // A folder that does not exist: the file's own error.
    const QString source = movie("ok.mkv", {}, 1600);
    EXPECT_THROW(prepareAudio(source, m_dir.filePath("missing/original.caf"), 1), Error);
}

TEST_F(WorkFileTest, CancellationStopsInsideALongGap)
{
    // 20 minutes of silence before the audio: about 77 MB if nothing stops it.
    SyntheticMovie spec;
    spec.audioStart = 1200;
    const QString source = movie("late.mkv", spec, 1600);
    CancellationToken token;
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            prepareAudio(source, workFile(), 1300, token);
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (QFileInfo(workFile()).size() < 1'000'000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    token.cancel();
    worker.join();
    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), CancellationError);
    EXPECT_LT(QFileInfo(workFile()).size(), 1200LL * 16000 * 4 / 2);
}

} // namespace
} // namespace kavro::KavroRecordingTranscriber

namespace kavro::KavroRecordingTranscriber {
namespace {

std::optional<Failure::Kind> windowFailure(const QString& source, const QString& destination, double start, double end)
{
    try {
        extractWindowAudio(source, destination, start, end);
    } catch (const Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

// A window's audio: silence before a first sample that comes late, the audio
// up to the window's end, nothing after the last sample.
TEST_F(WorkFileTest, WindowAudioStartsWithSilenceAndStopsAtTheAudio)
{
    SyntheticMovie late;
    late.audioStart = 0.5;
    const QString source = movie("window.mkv", late, 8000); // audio from 0.5 s to 1.0 s
    const struct {
        const char* name;
        double start;
        double end;
        QList<Stretch> expected;
    } cases[] = {
        {"late first sample", 0.25, 1.5, {{true, 4000}, {false, 8000}}},
        {"inside the audio", 0.6, 0.8, {{false, 3200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(workFile());
        extractWindowAudio(source, workFile(), c.start, c.end);
        EXPECT_EQ(stretches(), c.expected);
    }
    QFile::remove(workFile());
    EXPECT_EQ(windowFailure(source, workFile(), 1.2, 1.5), Failure::Kind::extraction);
    EXPECT_EQ(windowFailure(source, workFile(), 0.5, 0.59), Failure::Kind::invalidAlternateWindows);
}

} // namespace
} // namespace kavro::KavroRecordingTranscriber
