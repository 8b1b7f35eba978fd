// The embedded player on the pinned Qt Multimedia backend, offscreen, with a
// movie made at test time.
#include "platform/MediaBackend.h"
#include "projects/ui/KavroVideoPlayer.h"

#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtMultimediaWidgets/QVideoWidget>
#include <QtTest/QTest>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace kavro {
namespace {

using testing::spinUntil;

// The backend is chosen when the first player is made, before any test runs.
const bool pinned = (pinMediaBackend(), true);

class VideoPlayerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pinned);
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("clip.mp4"));
        kavro::testing::SyntheticMovie movie;
        movie.duration = 2.0;
        kavro::testing::writeSyntheticMovie(path, movie);
    }

    // A player with the movie loaded.
    std::unique_ptr<QMediaPlayer> loadedPlayer()
    {
        auto player = std::make_unique<QMediaPlayer>();
        player->setSource(QUrl::fromLocalFile(path));
        return player;
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(VideoPlayerTest, backendIsPinnedToGStreamer)
{
    EXPECT_EQ(qgetenv("QT_MEDIA_BACKEND"), QByteArray("gstreamer"));
    // The player that runs is the GStreamer one: Qt loaded that backend's
    // plugin, and not the other one it ships.
    auto player = loadedPlayer();
    KavroVideoPlayer view(player.get(), true);
    ASSERT_TRUE(spinUntil([&] { return player->duration() > 0; }, std::chrono::seconds(20)))
        << player->errorString().toStdString();
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray loaded = maps.readAll();
    EXPECT_TRUE(loaded.contains("libgstreamermediaplugin.so"));
    EXPECT_FALSE(loaded.contains("libffmpegmediaplugin.so"));
}

TEST_F(VideoPlayerTest, loadsTheMovieAndShowsItsDuration)
{
    auto player = loadedPlayer();
    KavroVideoPlayer view(player.get(), true);
    view.resize(320, 280);
    view.show();
    ASSERT_TRUE(spinUntil([&] { return player->duration() > 0; }, std::chrono::seconds(20)))
        << player->errorString().toStdString();
    EXPECT_NEAR(player->duration(), 2000, 100);
    ASSERT_TRUE(spinUntil([&] { return view.timeText().endsWith(QLatin1String("/ 0:02")); }));
    EXPECT_EQ(player->videoOutput(), view.videoWidget());
    EXPECT_EQ(view.videoWidget()->aspectRatioMode(), Qt::KeepAspectRatio);
}

TEST_F(VideoPlayerTest, controlsAndFullScreenToggleFollowTheFlag)
{
    auto player = loadedPlayer();
    QWidget page;
    auto* layout = new QVBoxLayout(&page);
    auto* view = new KavroVideoPlayer(player.get(), false);
    layout->addWidget(view);
    page.show();
    EXPECT_FALSE(view->fullScreenButton()->isVisible());
    view->setShowsPlaybackControls(true);
    EXPECT_TRUE(view->fullScreenButton()->isVisible());

    // Full screen takes the picture and its controls along; Escape brings them back.
    view->fullScreenButton()->click();
    EXPECT_TRUE(view->playbackFullScreen());
    EXPECT_TRUE(view->isWindow());
    EXPECT_TRUE(view->isFullScreen());
    for (QToolButton* control : view->findChildren<QToolButton*>()) {
        EXPECT_TRUE(control->isVisible());
        EXPECT_EQ(control->window(), view);
    }
    EXPECT_EQ(view->videoWidget()->window(), view);
    QTest::keyClick(view, Qt::Key_Escape);
    EXPECT_FALSE(view->playbackFullScreen());
    EXPECT_FALSE(view->isWindow());
    EXPECT_EQ(view->window(), &page);
    EXPECT_TRUE(view->fullScreenButton()->isVisible());
    EXPECT_EQ(layout->indexOf(view), 0);

    view->fullScreenButton()->click();
    EXPECT_TRUE(view->isFullScreen());
    view->setShowsPlaybackControls(false);
    EXPECT_FALSE(view->fullScreenButton()->isVisible());
    EXPECT_FALSE(view->playbackFullScreen());
    EXPECT_FALSE(view->isWindow());
}

TEST_F(VideoPlayerTest, updatingKeepsTheSamePlayerAndSwitchesToAnother)
{
    auto player = loadedPlayer();
    auto view = std::make_unique<KavroVideoPlayer>(player.get(), true);
    view->show();
    player->play();
    ASSERT_TRUE(spinUntil([&] { return player->position() > 0; }, std::chrono::seconds(20)));

    view->setPlayer(player.get());
    EXPECT_EQ(player->playbackState(), QMediaPlayer::PlayingState);
    EXPECT_EQ(player->videoOutput(), view->videoWidget());

    auto other = loadedPlayer();
    view->setPlayer(other.get());
    EXPECT_EQ(view->player(), other.get());
    EXPECT_EQ(other->videoOutput(), view->videoWidget());
    EXPECT_EQ(player->videoOutput(), nullptr);

    other->play();
    ASSERT_TRUE(spinUntil([&] { return other->playbackState() == QMediaPlayer::PlayingState; }));
    view.reset(); // dismantled
    EXPECT_EQ(other->playbackState(), QMediaPlayer::PausedState);
    EXPECT_EQ(other->videoOutput(), nullptr);
}

} // namespace
} // namespace kavro
