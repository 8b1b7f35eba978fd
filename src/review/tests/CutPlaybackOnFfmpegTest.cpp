// The cut playback over the FFmpeg preview player and the real preparation,
// with a movie whose pictures carry their frame index.
#include "base/Clock.h"
#include "media/FfmpegPreviewPlayer.h"
#include "review/KavroCutComposition.h"
#include "review/KavroCutPlayback.h"
#include "review/tests/ReviewTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QTemporaryDir>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>

#include <gtest/gtest.h>

namespace kavro {
namespace {

using reviewtest::clip;
using Mode = KavroCutPlayback::Mode;
using State = KavroCutPlayback::State;
using testing::spinUntil;

// The frame index an RGBA picture carries (-1 when unreadable).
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

TEST(CutPlaybackOnFfmpegTest, ReachesReadyFollowsAJumpAndSwitchesModesAtTheSameSourcePosition)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("original.mov"));
    testing::SyntheticMovie spec;
    spec.frameCode = true;
    spec.duration = 4.0;
    testing::writeSyntheticMovie(path, spec);

    SystemClock clock;
    FfmpegPreviewPlayer player(clock);
    QVideoSink sink;
    player.setVideoSink(&sink);
    KavroCutPlayback playback(&player, &KavroCutComposition::prepare);
    // Kept [0, 1) and [2, 4): source 2.5 s is cut time 1.5 s.
    playback.setOwner(KavroCutPlayback::Owner{QStringLiteral("account"), QUuid::createUuid(), path});
    playback.setOwnershipIsCurrent([] { return true; });
    playback.setClips({clip(1, 0, 1, true), clip(2, 1, 2, false), clip(3, 2, 4, true)});
    playback.assignMode(Mode::polished);
    playback.setSourceDuration(4.0);
    playback.load(false, 0);
    ASSERT_TRUE(spinUntil([&] { return playback.state() == State::ready; }, std::chrono::seconds(20)))
        << playback.error().value_or(QString()).toStdString();
    EXPECT_NEAR(playback.playbackDuration(), 3.0, 1e-6);
    ASSERT_TRUE(spinUntil([&] { return frameIndex(sink.videoFrame()) == 0; }));

    playback.jump(2.5);
    ASSERT_TRUE(spinUntil([&] { return frameIndex(sink.videoFrame()) == 75; }, std::chrono::seconds(10)));
    ASSERT_TRUE(spinUntil([&] { return std::abs(playback.playbackTime() - 1.5) < 1e-6; }));
    EXPECT_NEAR(playback.sourceTime(), 2.5, 1e-6);
    EXPECT_EQ(playback.currentClipID(), 3);

    // The original plays the file itself from the same source moment, and
    // back in the cut the position is where it was.
    playback.setMode(Mode::original);
    ASSERT_TRUE(spinUntil([&] { return playback.state() == State::ready && player.duration() > 3.9; },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(spinUntil([&] { return std::abs(playback.playbackTime() - 2.5) < 1e-6; }));
    EXPECT_NEAR(playback.sourceTime(), 2.5, 1e-6);
    ASSERT_TRUE(spinUntil([&] { return frameIndex(sink.videoFrame()) == 75; }, std::chrono::seconds(10)));

    playback.setMode(Mode::polished);
    ASSERT_TRUE(spinUntil([&] { return playback.state() == State::ready && player.duration() < 3.1; },
                          std::chrono::seconds(20)));
    ASSERT_TRUE(spinUntil([&] { return std::abs(playback.playbackTime() - 1.5) < 1e-6; }));
    EXPECT_NEAR(playback.sourceTime(), 2.5, 1e-6);
    ASSERT_TRUE(spinUntil([&] { return frameIndex(sink.videoFrame()) == 75; }, std::chrono::seconds(10)));

    // Playing on crosses into the end of the cut.
    playback.togglePlayback();
    ASSERT_TRUE(spinUntil([&] { return frameIndex(sink.videoFrame()) == 119; }, std::chrono::seconds(10)));
}

} // namespace
} // namespace kavro
