// The preview player's sound through the audio service's PulseAudio daemon: a
// null sink whose monitor is the default source, so the test microphone hears
// what the player plays.
#include "media/FfmpegPreviewPlayer.h"

#include "base/Clock.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"
#include "testing/TestServices.h"

#include <QtCore/QHash>
#include <QtCore/QTemporaryDir>
#include <QtMultimedia/QAudioSource>
#include <QtMultimedia/QMediaDevices>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace kavro {
namespace {

using testing::spinUntil;

constexpr int kRate = 48000;
// The player's sink buffer (seconds): on a loaded machine a late refill of it
// may cost the sound up to this much.
constexpr double kSinkBuffer = 0.1;

int frameIndex(const QVideoFrame& presented)
{
    QVideoFrame frame(presented);
    if (!frame.map(QVideoFrame::ReadOnly))
        return -1;
    QByteArray luma(frame.width() * frame.height(), Qt::Uninitialized);
    for (int y = 0; y < frame.height(); ++y) {
        const uchar* line = frame.bits(0) + y * frame.bytesPerLine(0);
        for (int x = 0; x < frame.width(); ++x)
            luma[y * frame.width() + x] = char(line[x * 4 + 1]);
    }
    frame.unmap();
    return testing::syntheticFrameCode(luma, frame.width(), frame.height());
}

// Onsets (seconds from the recording's start) of loud bursts at least 0.1 s apart.
QList<double> clicks(const QByteArray& recorded)
{
    QList<double> found;
    const auto* samples = reinterpret_cast<const qint16*>(recorded.constData());
    const qsizetype count = recorded.size() / 2;
    qsizetype last = -kRate;
    for (qsizetype i = 0; i < count; ++i) {
        if (std::abs(int(samples[i])) > 8000 && i - last > kRate / 10) {
            found.append(double(i) / kRate);
            last = i;
        }
        if (std::abs(int(samples[i])) > 8000)
            last = i;
    }
    return found;
}

// Plays the cut with its sound into the null sink while the test microphone
// records, and checks the clicks heard against the pictures presented.
void hearCut(const PlayableSource& source, const QList<int>& kept, const QList<double>& cutTimes,
             const QAudioDevice& output, const QAudioDevice& input);

TEST(FfmpegPreviewPlayerSoundTest, EachClickOfTheCutIsHeardWithItsPicture)
{
    KAVRO_REQUIRE_SERVICE("audio");
    const QAudioDevice output = QMediaDevices::defaultAudioOutput();
    const QAudioDevice input = QMediaDevices::defaultAudioInput();
    ASSERT_FALSE(output.isNull());
    ASSERT_FALSE(input.isNull());

    // Clicks (4 ms of a 500 Hz square wave) on the pictures of frames 9, 24, 36, 51, 66, 81
    // and 99 of a 30 fps movie; the cut keeps [0, 1), [1.5, 2.5) and
    // [3, 3.8), so the clicks of frames 36 and 81 are cut away.
    const QList<int> clickFrames = {9, 24, 36, 51, 66, 81, 99};
    testing::SyntheticMovie spec;
    spec.frameCode = true;
    spec.duration = 4.0;
    spec.audioCodec = testing::SyntheticAudioCodec::pcm16;
    spec.samples = QVector<float>(4 * kRate, 0.0f);
    for (int frame : clickFrames)
        for (int i = 0; i < kRate / 250; ++i)
            spec.samples[frame * kRate / 30 + i] = (i / (kRate / 1000)) % 2 ? -0.8f : 0.8f;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clicks.mov"));
    testing::writeSyntheticMovie(path, spec);

    PlayableSource source;
    source.file = path;
    source.videoStream = 0;
    source.audioStream = 1;
    source.videoRanges = {{0, playbackTicks(1.0), 0},
                          {playbackTicks(1.5), playbackTicks(2.5), playbackTicks(1.0)},
                          {playbackTicks(3.0), playbackTicks(3.8), playbackTicks(2.0)}};
    struct Case {
        QList<PlayableRange> audioRanges;
        QList<int> kept;         // the frames whose clicks are heard
        QList<double> cutTimes;  // and their cut times
    };
    // All three ranges with their sound; then the middle one without sound
    // (as where the track is shorter): a second of silence in between.
    const Case cases[] = {
        {source.videoRanges, {9, 24, 51, 66, 99}, {0.3, 0.8, 1.2, 1.7, 2.3}},
        {{source.videoRanges[0], source.videoRanges[2]}, {9, 24, 99}, {0.3, 0.8, 2.3}},
    };
    for (const Case& c : cases) {
        source.audioRanges = c.audioRanges;
        hearCut(source, c.kept, c.cutTimes, output, input);
        if (HasFatalFailure())
            return;
    }
}

void hearCut(const PlayableSource& source, const QList<int>& kept, const QList<double>& cutTimes,
             const QAudioDevice& output, const QAudioDevice& input)
{
    SCOPED_TRACE(::testing::Message() << source.audioRanges.size() << " ranges with sound");
    SystemClock clock;
    FfmpegPreviewPlayer player(clock);
    player.setAudioOutput(output);
    QVideoSink sink;
    player.setVideoSink(&sink);
    QHash<int, double> shownAt; // frame index → uptime of its presentation
    QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink,
                     [&](const QVideoFrame& frame) { shownAt.insert(frameIndex(frame), clock.uptime()); });
    player.setSource(source);
    ASSERT_TRUE(spinUntil([&] { return player.itemStatus() == PreviewPlayer::ItemStatus::readyToPlay; }));

    QAudioFormat format;
    format.setSampleRate(kRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    QAudioSource microphone(input, format);
    // Room for the whole take: a test thread held up by a loaded machine
    // would otherwise lose what the source could not keep, and with it clicks.
    microphone.setBufferSize(qsizetype(8 * kRate * 2));
    QByteArray recorded;
    QIODevice* heard = microphone.start();
    ASSERT_NE(heard, nullptr);
    double recordingStart = -1;
    QObject::connect(heard, &QIODevice::readyRead, heard, [&] {
        const QByteArray bytes = heard->readAll();
        // The uptime of the recording's first sample: the time its first
        // bytes arrive less their length.
        if (recordingStart < 0 && !bytes.isEmpty())
            recordingStart = clock.uptime() - double(bytes.size() / 2) / kRate;
        recorded += bytes;
    });
    QTest::qWait(300);

    bool ended = false;
    QObject::connect(&player, &PreviewPlayer::itemDidPlayToEnd, [&] { ended = true; });
    player.play();
    EXPECT_TRUE(player.playsSound());
    ASSERT_TRUE(spinUntil([&] { return ended; }, std::chrono::seconds(15)));
    QTest::qWait(400);
    // Stopping drops what the source holds and this thread has not read yet
    // (a busy thread reads late): the recording must first reach the present.
    EXPECT_TRUE(spinUntil([&] {
        recorded += heard->readAll();
        return recordingStart >= 0 && double(recorded.size() / 2) / kRate >= clock.uptime() - recordingStart - 0.1;
    }, std::chrono::seconds(10)));
    microphone.stop();

    // Heard: the kept clicks, as far apart as in the cut (to the sample on an
    // idle machine).
    const QList<double> onsets = clicks(recorded);
    std::string heardAt;
    for (double onset : onsets)
        heardAt += std::to_string(onset) + " ";
    ASSERT_EQ(onsets.size(), kept.size()) << "clicks heard at " << heardAt << "of " << recorded.size() / 2.0 / kRate
                                          << " s recorded";
    for (qsizetype i = 1; i < onsets.size(); ++i)
        EXPECT_NEAR(onsets[i] - onsets[i - 1], cutTimes[i] - cutTimes[i - 1], kSinkBuffer) << i;

    // Each click is heard within one sink buffer of its picture; the server's
    // fixed latency is the same for every click and left out. A picture
    // whose time passed while this thread was held up (a loaded machine) is
    // passed over for the next one, as a player should, and its click has
    // no picture to be measured against; an idle machine shows them all.
    QList<double> offsets;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        if (shownAt.contains(kept[i]))
            offsets.append(recordingStart + onsets[i] - shownAt.value(kept[i]));
    }
    ASSERT_GE(offsets.size(), 2) << "pictures of clicks passed over: " << kept.size() - offsets.size() << " of "
                                 << kept.size();
    const auto [low, high] = std::minmax_element(offsets.cbegin(), offsets.cend());
    std::string listed;
    for (double offset : offsets)
        listed += std::to_string(offset) + " ";
    EXPECT_LT(*high - *low, kSinkBuffer) << "offsets of sound after picture: " << listed;
}

} // namespace
} // namespace kavro
