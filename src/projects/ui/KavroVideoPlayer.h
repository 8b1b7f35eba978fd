#pragma once

#include "media/PreviewPlayer.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

class QLabel;
class QSlider;
class QToolButton;
class QVideoWidget;

namespace kavro {

// Shows a preview player inside a screen: the picture fitted to the view with
// its aspect kept (the view's video widget is the player's sink), and, when
// asked, inline controls (play/pause, position, time) with a full-screen
// toggle. The view does not own the player.
class KavroVideoPlayer : public QWidget {
    Q_OBJECT

public:
    KavroVideoPlayer(PreviewPlayer* player, bool showsPlaybackControls, QWidget* parent = nullptr);
    // Pauses the player it shows and detaches it.
    ~KavroVideoPlayer() override;

    PreviewPlayer* player() const { return m_player; }
    // Shows another player. The very same player is left untouched, so its
    // playback goes on undisturbed.
    void setPlayer(PreviewPlayer* player);

    bool showsPlaybackControls() const { return m_showsPlaybackControls; }
    void setShowsPlaybackControls(bool shows);

    // Pauses the player and detaches it from the view.
    void dismantle();

    QVideoWidget* videoWidget() const { return m_video; }
    // The time shown by the inline controls: "position / duration".
    QString timeText() const;
    QToolButton* playPauseButton() const { return m_playPause; }
    QToolButton* fullScreenButton() const { return m_fullScreen; }

    // Full-screen playback shows the picture and its controls together, as a
    // window of their own; leaving it (the button again, or Escape) puts the
    // view back where it was.
    bool playbackFullScreen() const { return m_fullScreenOn; }
    void setPlaybackFullScreen(bool on);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void attach();
    void detach();
    void refreshControls();

    QPointer<PreviewPlayer> m_player;
    bool m_showsPlaybackControls = false;
    QVideoWidget* m_video;
    QWidget* m_controls;
    QToolButton* m_playPause;
    QSlider* m_position;
    QLabel* m_time;
    QToolButton* m_fullScreen;
    bool m_fullScreenOn = false;
    QList<QMetaObject::Connection> m_playerConnections;
    // Follows the player's time while it is attached.
    QTimer m_refresh;
};

} // namespace kavro
