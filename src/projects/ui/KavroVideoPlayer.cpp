/*
 * Shows a PreviewPlayer's picture in a video widget, with an optional row of play/pause, position
 * slider, time label and full-screen button. Attaching a player hands it the widget's video sink,
 * connects its status signals and starts a 100 ms timer; all three drive refreshControls, which
 * redraws the icon, slider and time. detach undoes these steps, and both setPlayer and dismantle
 * run it before changing or dropping the player. Full screen turns the whole view into a window of
 * its own and back, and is allowed only while the controls are shown.
 */
#include "projects/ui/KavroVideoPlayer.h"

#include <QtGui/QKeyEvent>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>
#include <QtMultimediaWidgets/QVideoWidget>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QSlider>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <limits>

namespace kavro {

namespace {

// Negative times clamp to 0, and fractions of a second are dropped. For example, 3,725,000 ms is
// 3725 s, giving "1:02:05"; 65,000 ms gives "1:05".
QString clockText(qint64 milliseconds)
{
    const qint64 seconds = std::max<qint64>(0, milliseconds) / 1000;
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds / 60) % 60;
    const qint64 rest = seconds % 60;
    if (hours > 0)
        return QStringLiteral("%1:%2:%3").arg(hours).arg(minutes, 2, 10, QLatin1Char('0')).arg(rest, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

// How near the end (seconds) a stopped player counts as at the end.
constexpr double kEndSlack = 0.05;

} // namespace

KavroVideoPlayer::KavroVideoPlayer(PreviewPlayer* player, bool showsPlaybackControls, QWidget* parent)
    : QWidget(parent)
    , m_showsPlaybackControls(showsPlaybackControls)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    m_video = new QVideoWidget(this);
    m_video->setAspectRatioMode(Qt::KeepAspectRatio);
    m_video->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(m_video, 1);

    m_controls = new QWidget(this);
    auto* controls = new QHBoxLayout(m_controls);
    controls->setContentsMargins(0, 0, 0, 0);
    m_playPause = new QToolButton(m_controls);
    m_playPause->setAutoRaise(true);
    m_position = new QSlider(Qt::Horizontal, m_controls);
    m_position->setRange(0, 0);
    m_time = new QLabel(m_controls);
    m_time->setTextFormat(Qt::PlainText);
    m_fullScreen = new QToolButton(m_controls);
    m_fullScreen->setAutoRaise(true);
    m_fullScreen->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
    m_fullScreen->setToolTip(tr("Full screen"));
    controls->addWidget(m_playPause);
    controls->addWidget(m_position, 1);
    controls->addWidget(m_time);
    controls->addWidget(m_fullScreen);
    layout->addWidget(m_controls);

    connect(m_playPause, &QToolButton::clicked, this, [this]() {
        if (!m_player)
            return;
        // A positive rate means playing, so the button pauses.
        if (m_player->rate() > 0) {
            m_player->pause();
        } else if (m_player->duration() > 0 && m_player->currentTime() >= m_player->duration() - kEndSlack) {
            // At the end, play starts over from the beginning.
            const QPointer<KavroVideoPlayer> self(this);
            const QPointer<PreviewPlayer> player(m_player);
            m_player->seek(0, [self, player](bool finished) {
                if (!finished || !self || !player || self->m_player != player)
                    return;
                player->play();
                self->refreshControls();
            });
        } else {
            m_player->play();
        }
        // Updates the icon at once; after an end seek the callback refreshes again once play has
        // started.
        refreshControls();
    });
    // The slider counts milliseconds.
    connect(m_position, &QSlider::sliderMoved, this, [this](int position) {
        // Slider values are milliseconds: 1500 seeks to 1.5 s.
        if (m_player)
            m_player->seek(playbackTicks(position / 1000.0), {});
    });
    // The status signals do not fire while the position moves, so this timer keeps the slider and
    // time current during playback.
    m_refresh.setInterval(100);
    connect(&m_refresh, &QTimer::timeout, this, &KavroVideoPlayer::refreshControls);
    connect(m_fullScreen, &QToolButton::clicked, this, [this]() { setPlaybackFullScreen(!m_fullScreenOn); });
    setFocusPolicy(Qt::StrongFocus);

    // Set only after every control exists, because attach and refreshControls use them.
    m_player = player;
    attach();
    setShowsPlaybackControls(showsPlaybackControls);
    refreshControls();
}

KavroVideoPlayer::~KavroVideoPlayer()
{
    dismantle();
}

void KavroVideoPlayer::setShowsPlaybackControls(bool shows)
{
    m_showsPlaybackControls = shows;
    m_controls->setVisible(shows);
    m_fullScreen->setVisible(shows);
    if (!shows)
        setPlaybackFullScreen(false);
}

void KavroVideoPlayer::setPlaybackFullScreen(bool on)
{
    // Nothing happens when the state would not change, and full screen is refused while the
    // controls are hidden.
    if (on == m_fullScreenOn || (on && !m_showsPlaybackControls))
        return;
    m_fullScreenOn = on;
    if (on) {
        // The whole view (picture and controls) becomes a window of its own;
        // its place in the parent's layout stays reserved for its return.
        setWindowFlags(windowFlags() | Qt::Window);
        showFullScreen();
        activateWindow();
        // Focus is taken so that Escape arrives at keyPressEvent.
        setFocus(Qt::OtherFocusReason);
    } else {
        // Clearing the window flag puts the view back in its reserved layout slot. Changing flags
        // hides a widget, so it is shown again after leaving full screen.
        setWindowFlags(windowFlags() & ~Qt::Window);
        showNormal();
        show();
    }
    m_fullScreen->setIcon(style()->standardIcon(on ? QStyle::SP_TitleBarNormalButton : QStyle::SP_TitleBarMaxButton));
    m_fullScreen->setToolTip(on ? tr("Exit full screen") : tr("Full screen"));
}

void KavroVideoPlayer::keyPressEvent(QKeyEvent* event)
{
    // Escape is consumed only while in full screen; otherwise it goes to the base handler.
    if (event->key() == Qt::Key_Escape && m_fullScreenOn) {
        setPlaybackFullScreen(false);
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KavroVideoPlayer::setPlayer(PreviewPlayer* player)
{
    // Re-setting the current player would otherwise detach and reattach it for nothing.
    if (player == m_player)
        return;
    detach();
    m_player = player;
    attach();
    refreshControls();
}

void KavroVideoPlayer::dismantle()
{
    // Paused so that a player left behind does not keep playing unseen.
    if (m_player)
        m_player->pause();
    detach();
    m_player = nullptr;
    refreshControls();
}

void KavroVideoPlayer::attach()
{
    if (!m_player)
        return;
    // A paused player presents no new frame: the picture it showed last in
    // another view comes along.
    const QVideoSink* previous = m_player->videoSink();
    // A frame is copied only from another view's sink; when the player already feeds this view,
    // nothing is copied.
    const QVideoFrame shown = previous && previous != m_video->videoSink() ? previous->videoFrame() : QVideoFrame();
    m_player->setVideoSink(m_video->videoSink());
    if (shown.isValid())
        m_video->videoSink()->setVideoFrame(shown);
    // The connections are kept so that detach removes exactly these and nothing else.
    m_playerConnections = {
        connect(m_player, &PreviewPlayer::itemStatusChanged, this, &KavroVideoPlayer::refreshControls),
        connect(m_player, &PreviewPlayer::timeControlStatusChanged, this, &KavroVideoPlayer::refreshControls),
        connect(m_player, &PreviewPlayer::itemDidPlayToEnd, this, &KavroVideoPlayer::refreshControls),
    };
    m_refresh.start();
}

void KavroVideoPlayer::detach()
{
    for (const QMetaObject::Connection& connection : std::as_const(m_playerConnections))
        disconnect(connection);
    m_playerConnections.clear();
    m_refresh.stop();
    // Another view may have taken the player meanwhile; only this view's
    // sink is removed.
    if (m_player && m_player->videoSink() == m_video->videoSink())
        m_player->setVideoSink(nullptr);
}

QString KavroVideoPlayer::timeText() const
{
    // Seconds become whole milliseconds by truncation, matching the slider's units.
    const qint64 position = m_player ? qint64(m_player->currentTime() * 1000) : 0;
    const qint64 duration = m_player ? qint64(m_player->duration() * 1000) : 0;
    return clockText(position) + QStringLiteral(" / ") + clockText(duration);
}

void KavroVideoPlayer::refreshControls()
{
    const bool playing = m_player && m_player->rate() > 0;
    m_playPause->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    m_playPause->setToolTip(playing ? tr("Pause") : tr("Play"));
    m_playPause->setEnabled(m_player != nullptr);
    const qint64 duration = m_player ? qint64(m_player->duration() * 1000) : 0;
    m_position->setEnabled(m_player != nullptr && duration > 0);
    // Range and value are clamped to int, the slider's type, so very long durations cannot
    // overflow it.
    m_position->setRange(0, static_cast<int>(std::min<qint64>(duration, std::numeric_limits<int>::max())));
    // While the user drags, the value is left alone so the handle is not pulled back under the
    // pointer.
    if (!m_position->isSliderDown())
        m_position->setValue(static_cast<int>(std::min<qint64>(m_player ? qint64(m_player->currentTime() * 1000) : 0,
                                                               std::numeric_limits<int>::max())));
    m_time->setText(timeText());
}

} // namespace kavro
