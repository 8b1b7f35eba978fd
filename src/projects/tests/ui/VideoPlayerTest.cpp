// The embedded player over the FFmpeg preview player, offscreen, with a movie
// made at test time.
#include "projects/ui/KavroVideoPlayer.h"

#include "base/Clock.h"
#include "media/FfmpegPreviewPlayer.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QTemporaryDir>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>
#include <QtMultimediaWidgets/QVideoWidget>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace kavro {
namespace {

using testing::spinUntil;

// Each test starts with a fresh two-second synthetic movie in its own temporary folder.
class VideoPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("clip.mp4"));
        kavro::testing::SyntheticMovie movie;
        movie.duration = 2.0;
        kavro::testing::writeSyntheticMovie(path, movie);
    }

    // A player with the movie loaded.
    std::unique_ptr<FfmpegPreviewPlayer> loadedPlayer()
    {
        // The source names the file and video stream 0. Loading continues asynchronously, so
        // callers wait on ready before relying on duration or frames.
        auto player = std::make_unique<FfmpegPreviewPlayer>(clock);
        PlayableSource source;
        source.file = path;
        source.videoStream = 0;
        player->setSource(source);
        return player;
    }
    static bool ready(const PreviewPlayer& player)
    {
        return player.itemStatus() == PreviewPlayer::ItemStatus::readyToPlay;
    }

    SystemClock clock;
    QTemporaryDir dir;
    QString path;
};

TEST_F(VideoPlayerTest, loadsTheMovieAndShowsItsDuration)
{
    auto player = loadedPlayer();
    KavroVideoPlayer view(player.get(), true);
    view.resize(320, 280);
    view.show();
    // Up to 20 s for the load; on failure the player's item error is printed.
    ASSERT_TRUE(spinUntil([&] { return ready(*player); }, std::chrono::seconds(20)))
        << player->itemError().toStdString();
    EXPECT_NEAR(player->duration(), 2.0, 0.05);
    // 2.0 s gives 2000 ms, shown as "0:02". The position starts at 0, so the time reads "0:00 /
    // 0:02".
    ASSERT_TRUE(spinUntil([&] { return view.timeText() == QLatin1String("0:00 / 0:02"); }));
    // The first picture went to the view's own sink.
    EXPECT_EQ(player->videoSink(), view.videoWidget()->videoSink());
    EXPECT_TRUE(view.videoWidget()->videoSink()->videoFrame().isValid());
    // The test expects 320×240 frames from the default synthetic movie.
    EXPECT_EQ(view.videoWidget()->videoSink()->videoFrame().size(), QSize(320, 240));
    EXPECT_EQ(view.videoWidget()->aspectRatioMode(), Qt::KeepAspectRatio);

    // The time follows a seek.
    player->seek(playbackTicks(1.5), {});
    ASSERT_TRUE(spinUntil([&] { return view.timeText() == QLatin1String("0:01 / 0:02"); }));
}

// Play at the end starts over from the beginning; elsewhere it goes on from
// where the player stands.
TEST_F(VideoPlayerTest, playAtTheEndStartsOver)
{
    auto player = loadedPlayer();
    KavroVideoPlayer view(player.get(), true);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return ready(*player); }, std::chrono::seconds(20)));
    player->play();
    // Playback stopping on its own after 1.5 s of a 2 s movie means it ran to the end.
    ASSERT_TRUE(spinUntil([&] { return player->rate() == 0 && player->currentTime() > 1.5; },
                          std::chrono::seconds(20)));
    // At the end (within 0.05 s of the duration), the button seeks to 0 before playing, so the
    // time drops below 1 s.
    view.playPauseButton()->click();
    ASSERT_TRUE(spinUntil([&] { return player->rate() > 0 && player->currentTime() < 1.0; }, std::chrono::seconds(5)))
        << player->currentTime();
    view.playPauseButton()->click();
    ASSERT_TRUE(spinUntil([&] { return player->rate() == 0; }));
    const double paused = player->currentTime();
    ASSERT_LT(paused, 1.5);
    // Resuming does not seek: the time continues from the paused position, allowing 0.05 s of
    // drift.
    view.playPauseButton()->click();
    ASSERT_TRUE(spinUntil([&] { return player->rate() > 0; }));
    EXPECT_GE(player->currentTime(), paused - 0.05);
    player->pause();
}

TEST_F(VideoPlayerTest, controlsAndFullScreenToggleFollowTheFlag)
{
    auto player = loadedPlayer();
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* view = new KavroVideoPlayer(player.get(), false);
    layout->addWidget(view);
    page.show();
    // Built without controls, so the full-screen button stays hidden until controls are turned on.
    EXPECT_FALSE(view->fullScreenButton()->isVisible());
    view->setShowsPlaybackControls(true);
    EXPECT_TRUE(view->fullScreenButton()->isVisible());

    // Full screen takes the picture and its controls along; Escape brings them back.
    view->fullScreenButton()->click();
    EXPECT_TRUE(view->playbackFullScreen());
    EXPECT_TRUE(view->isWindow());
    EXPECT_TRUE(view->isFullScreen());
    // Every tool button, the picture included, now belongs to the view's own window.
    for (QToolButton* control : view->findChildren<QToolButton*>()) {
        EXPECT_TRUE(control->isVisible());
        EXPECT_EQ(control->window(), view);
    }
    EXPECT_EQ(view->videoWidget()->window(), view);
    // Escape reaches the view because it takes focus on entering full screen.
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(view->playbackFullScreen());
    EXPECT_FALSE(view->isWindow());
    EXPECT_EQ(view->window(), &page);
    EXPECT_TRUE(view->fullScreenButton()->isVisible());
    // The view returns to the same slot in the page's layout.
    EXPECT_EQ(layout->indexOf(view), 0);

    view->fullScreenButton()->click();
    EXPECT_TRUE(view->isFullScreen());
    // Hiding the controls also leaves full screen, since full screen is only allowed with
    // controls.
    view->setShowsPlaybackControls(false);
    EXPECT_FALSE(view->fullScreenButton()->isVisible());
    EXPECT_FALSE(view->playbackFullScreen());
    EXPECT_FALSE(view->isWindow());
}

// A paused player presents no new frame: a second view of it (the editor's
// expanded video) shows the picture of the first at once.
TEST_F(VideoPlayerTest, aSecondViewOfAPausedPlayerShowsItsPicture)
{
    auto player = loadedPlayer();
    KavroVideoPlayer first(player.get(), false);
    first.show();
    // Waits for the first view to receive a frame. The player then stays paused and presents
    // nothing new.
    ASSERT_TRUE(spinUntil([&] { return first.videoWidget()->videoSink()->videoFrame().isValid(); },
                          std::chrono::seconds(20)));
    KavroVideoPlayer second(player.get(), true);
    // Attaching the second view moves the player's sink to it and copies over the first view's
    // last frame.
    EXPECT_EQ(player->videoSink(), second.videoWidget()->videoSink());
    EXPECT_EQ(second.videoWidget()->videoSink()->videoFrame().size(), QSize(320, 240));
}

TEST_F(VideoPlayerTest, updatingKeepsTheSamePlayerAndSwitchesToAnother)
{
    auto player = loadedPlayer();
    auto view = std::make_unique<KavroVideoPlayer>(player.get(), true);
    view->show();
    player->play();
    ASSERT_TRUE(spinUntil([&] { return player->currentTime() > 0; }, std::chrono::seconds(20)));

    QVideoSink* sink = view->videoWidget()->videoSink();
    // Setting the same player again returns early, so playback and the sink are left untouched.
    view->setPlayer(player.get());
    EXPECT_EQ(player->timeControlStatus(), PreviewPlayer::TimeControlStatus::playing);
    EXPECT_EQ(player->videoSink(), sink);

    auto other = loadedPlayer();
    view->setPlayer(other.get());
    EXPECT_EQ(view->player(), other.get());
    EXPECT_EQ(other->videoSink(), sink);
    // The old player still held this view's sink, so detaching cleared it.
    EXPECT_EQ(player->videoSink(), nullptr);

    other->play();
    ASSERT_TRUE(spinUntil([&] { return other->timeControlStatus() == PreviewPlayer::TimeControlStatus::playing; }));
    // Destroying the view dismantles it: the player is paused and loses the sink.
    view.reset(); // dismantled
    EXPECT_EQ(other->timeControlStatus(), PreviewPlayer::TimeControlStatus::paused);
    EXPECT_EQ(other->rate(), 0.0);
    EXPECT_EQ(other->videoSink(), nullptr);
}

} // namespace
} // namespace kavro
