/*
 * Builds and refreshes the editor's preview card. The player's picture sits in a black frame, with
 * a centred status overlay and an expand button floating over it; below come the play button, two
 * time readouts, the mode picker, a cut-away notice and a retry row. The constructor wires each
 * control to a model or playback action. sync runs on every model change and sets visibility,
 * enablement and texts from the model's values. The picture lives in a native child window, so the
 * overlays are native too, and eventFilter and sync re-place and raise them after resizes, shows
 * and playback state changes. When a new window may be coming, the placement is deferred one
 * event-loop turn.
 */
#include "editor/ui/KavroEditPreviewCard.h"

#include "editor/KavroEditModel.h"
#include "model/DurationLabels.h"
#include "projects/ui/KavroVideoPlayer.h"
#include "review/KavroCutPlayback.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QEvent>
#include <QtCore/QSignalBlocker>
#include <QtCore/QTimer>
#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRegion>
#include <QtMultimediaWidgets/QVideoWidget>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Takes the system's fixed-width font at the given font's point size, so the readouts' digits keep
// their width as the time changes.
QFont monospacedDigits(const QFont& like)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(like.pointSizeF());
    return font;
}

// Tints the named symbol with the widget's current button-text colour. sync calls it on every
// model change, so the icon picks up the palette in effect at that moment.
QIcon symbol(const QString& name, const QWidget* on)
{
    return kavroSymbol(name, on->palette().color(QPalette::ButtonText));
}

// Playing and expanding both need a ready playback and no running model work; the play and expand
// buttons both take this value.
bool usable(const KavroEditModel& model)
{
    return model.playback().state() == KavroCutPlayback::State::ready && !model.isBusy();
}

// The surface of the overlays that lie on the picture. Its window is a child
// window above the picture's (see the constructor), and without a compositor
// such a window shows nothing of what is below it: every pixel it leaves
// unpainted or paints translucent comes out black. So it paints its whole
// rectangle in the opaque colour the glass takes over the window background,
// and the window is cut to the rounded shape; the shadow is left out.
class OverlaySurface : public KavroGlassSurface {
public:
    using KavroGlassSurface::KavroGlassSurface;

protected:
    void paintEvent(QPaintEvent*) override
    {
        // Builds one opaque colour: the window background, with the glass's material and then its
        // fill composited over it. That colour covers the whole rectangle before the rest of the
        // glass is drawn.
        GlassSurfaceLook glass = look();
        // The picture's black is no background for it: the glass card's is.
        QColor fill = guidedWindowBackground(window()->palette());
        if (glass.material)
            fill = compositeOver(*glass.material, fill);
        if (glass.fill)
            fill = compositeOver(*glass.fill, fill);
        QPainter painter(this);
        painter.fillRect(rect(), fill);
        // Material and fill are already inside the opaque colour, so they are cleared here and
        // paintGlassSurface does not paint them a second, translucent time.
        glass.material.reset();
        glass.fill.reset();
        glass.shadow.reset();
        paintGlassSurface(painter, shapeRect(), cornerRadius(), glass);
    }

    void resizeEvent(QResizeEvent* event) override
    {
        KavroGlassSurface::resizeEvent(event);
        // Rebuilt on every resize, because the mask is a pixel region of the current size. The
        // rounded path becomes an integer polygon for QRegion.
        setMask(QRegion(continuousRoundedRect(shapeRect(), cornerRadius()).toFillPolygon().toPolygon()));
    }
};

} // namespace

// Playing takes precedence; otherwise the wording depends on whether the selected cut or the
// original is shown. sync uses the result as both accessible name and tool tip.
QString KavroEditPreviewCard::playName(const KavroEditModel& model)
{
    if (model.playback().isPlaying())
        return QStringLiteral("Pause video");
    return model.showsSelectedCut() ? QStringLiteral("Play selected clips") : QStringLiteral("Play original");
}

QString KavroEditPreviewCard::playbackReadout(const KavroEditModel& model)
{
    const KavroCutPlayback& playback = model.playback();
    return (model.showsSelectedCut() ? QStringLiteral("Cut ") : QStringLiteral("Original "))
        + formatMinutesSeconds(playback.playbackTime()) + QStringLiteral(" / ")
        + formatMinutesSeconds(playback.playbackDuration());
}

QString KavroEditPreviewCard::sourceReadout(const KavroEditModel& model)
{
    // Takes the model's effectiveSourceDuration rather than playback.playbackDuration(), which
    // playbackReadout uses.
    return QStringLiteral("Original ") + formatMinutesSeconds(model.playback().sourceTime()) + QStringLiteral(" / ")
        + formatMinutesSeconds(model.effectiveSourceDuration());
}

KavroEditPreviewCard::KavroEditPreviewCard(KavroEditModel& model, QWidget* parent)
    : KavroGlassSurface(cornerRadius, std::nullopt, false, parent)
    , m_model(&model)
{
    setObjectName(QStringLiteral("editorPreviewCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(spacing);

    // The picture on black, with its corners rounded; the overlays lie on it.
    m_video = new QWidget;
    m_video->setObjectName(QStringLiteral("previewVideo"));
    // With auto fill and a black Window colour, the frame paints black wherever the picture does
    // not cover it.
    m_video->setAutoFillBackground(true);
    QPalette black = m_video->palette();
    black.setColor(QPalette::Window, Qt::black);
    m_video->setPalette(black);
    // The vertical policy is fixed, so the height comes only from setVideoHeight.
    m_video->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Through this filter the card rounds the frame's corners and re-places the overlays whenever
    // the frame is resized or shown.
    m_video->installEventFilter(this);
    auto* videoLayout = new QVBoxLayout(m_video);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    m_player = new KavroVideoPlayer(model.playback().player(), false, m_video);
    videoLayout->addWidget(m_player);

    // A child of the frame, kept out of its layout, so it floats over the player; placeOverlays
    // centres it.
    m_overlay = new OverlaySurface(32, std::nullopt, false, m_video);
    m_overlay->setObjectName(QStringLiteral("previewOverlay"));
    {
        auto* row = new QHBoxLayout(m_overlay);
        row->setContentsMargins(16, 8, 16, 8);
        row->setSpacing(8);
        m_spinner = new QProgressBar;
        // A range of 0 to 0 makes the progress bar run as a busy indicator.
        m_spinner->setRange(0, 0);
        m_spinner->setTextVisible(false);
        m_spinner->setFixedWidth(48);
        m_overlayText = kavroLabel(QString(), KavroTextStyle::caption);
        row->addWidget(m_spinner);
        row->addWidget(m_overlayText);
    }

    // Also a floating child of the frame, kept in its top-right corner by placeOverlays.
    m_expand = new QToolButton(m_video);
    m_expand->setObjectName(QStringLiteral("expandVideo"));
    m_expand->setAutoRaise(true);
    m_expand->setFixedSize(controlSize, controlSize);
    m_expand->setIconSize(QSize(20, 20));
    // The symbol is fixed white rather than taken from the palette, because it sits on the
    // picture.
    m_expand->setIcon(kavroSymbol(QStringLiteral("arrow.up.left.and.arrow.down.right"), Qt::white));
    m_expand->setAccessibleName(expandText);
    m_expand->setToolTip(expandText);
    // A thin frosted square, legible on any picture.
    m_expand->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(128, 128, 128, 110); border: none; border-radius: 10px; }"
        "QToolButton:disabled { background: rgba(128, 128, 128, 50); }"));
    // The picture is a window of its own, held by the video widget's window
    // container. Unless that container is native, the picture's window hangs
    // from the top-level window and covers everything laid over it; native,
    // it stays inside this frame, where the overlays (native too) are raised
    // above it.
    for (QWidget* child : m_player->videoWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->inherits("QWindowContainer"))
            child->setAttribute(Qt::WA_NativeWindow);
    }
    // These are native as well, so they stack as windows alongside the picture's window, and raise
    // can put them above it.
    m_overlay->setAttribute(Qt::WA_NativeWindow);
    m_expand->setAttribute(Qt::WA_NativeWindow);
    // The model is held through a QPointer, so each handler checks it before acting.
    connect(m_expand, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->setVideoPreviewShown(true);
    });
    layout->addWidget(m_video);

    // Play button, readouts, mode.
    auto* controls = new QHBoxLayout;
    controls->setSpacing(10);
    m_play = new QToolButton;
    m_play->setObjectName(QStringLiteral("previewPlay"));
    m_play->setFixedSize(controlSize, controlSize);
    m_play->setIconSize(QSize(18, 18));
    connect(m_play, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->playback().togglePlayback();
    });
    controls->addWidget(m_play, 0, Qt::AlignVCenter);

    auto* readouts = new QVBoxLayout;
    readouts->setSpacing(2);
    m_playbackLine = kavroLabel(QString(), KavroTextStyle::caption);
    m_playbackLine->setObjectName(QStringLiteral("playbackReadout"));
    m_playbackLine->setFont(monospacedDigits(m_playbackLine->font()));
    m_sourceLine = kavroLabel(QString(), KavroTextStyle::caption2, KavroTextTone::secondary);
    m_sourceLine->setObjectName(QStringLiteral("sourceReadout"));
    m_sourceLine->setFont(monospacedDigits(m_sourceLine->font()));
    readouts->addWidget(m_playbackLine);
    readouts->addWidget(m_sourceLine);
    controls->addLayout(readouts, 1);
    controls->addStretch(0);

    m_mode = new QComboBox;
    m_mode->setObjectName(QStringLiteral("previewMode"));
    m_mode->setAccessibleName(QStringLiteral("Preview mode"));
    m_mode->setToolTip(QStringLiteral("Preview"));
    m_mode->setFont(kavroFont(KavroTextStyle::caption, m_mode->font()));
    // Each item stores its playback mode as item data. Both the activated handler and sync map
    // between index and mode through that data, so the order of the items does not matter.
    m_mode->addItem(QStringLiteral("Selected cut"), static_cast<int>(KavroCutPlayback::Mode::polished));
    m_mode->addItem(QStringLiteral("Original"), static_cast<int>(KavroCutPlayback::Mode::original));
    // activated fires only for the user's choices, not for sync's setCurrentIndex, so sync's
    // update does not feed back into setMode.
    connect(m_mode, &QComboBox::activated, this, [this](int index) {
        if (m_model)
            m_model->playback().setMode(static_cast<KavroCutPlayback::Mode>(m_mode->itemData(index).toInt()));
    });
    controls->addWidget(m_mode, 0, Qt::AlignVCenter);
    m_beforeAutoEdit = kavroLabel(beforeAutoEditText, KavroTextStyle::caption2, KavroTextTone::secondary);
    m_beforeAutoEdit->setObjectName(QStringLiteral("beforeAutoEdit"));
    m_beforeAutoEdit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_beforeAutoEdit->setWordWrap(true);
    // At most two lines of the wrapped label show.
    m_beforeAutoEdit->setMaximumHeight(2 * m_beforeAutoEdit->fontMetrics().lineSpacing());
    controls->addWidget(m_beforeAutoEdit, 0, Qt::AlignVCenter);
    layout->addLayout(controls);

    m_cutAway = kavroLabel(cutAwayText, KavroTextStyle::caption2, KavroTextTone::secondary);
    m_cutAway->setObjectName(QStringLiteral("cutAwayNotice"));
    m_cutAway->setWordWrap(true);
    layout->addWidget(m_cutAway);

    // The preview's failure comes from outside (a decoder's sentence): plain text.
    m_retryRow = new QWidget;
    m_retryRow->setObjectName(QStringLiteral("previewRetry"));
    auto* retry = new QHBoxLayout(m_retryRow);
    retry->setContentsMargins(0, 0, 0, 0);
    m_retryText = kavroLabel(QString(), KavroTextStyle::caption);
    m_retryText->setTextFormat(Qt::PlainText);
    m_retryText->setWordWrap(true);
    QPalette warning = m_retryText->palette();
    warning.setColor(QPalette::WindowText, colors::orange(KavroAppearance::shared().colorScheme()));
    m_retryText->setPalette(warning);
    m_retry = new QPushButton(retryText);
    m_retry->setObjectName(QStringLiteral("retryPreview"));
    m_retry->setFont(kavroFont(KavroTextStyle::caption, m_retry->font()));
    connect(m_retry, &QPushButton::clicked, this, [this] {
        // Rebinds in the mode the preview is in now.
        if (m_model)
            m_model->preparePlayback(m_model->playback().mode() == KavroCutPlayback::Mode::polished);
    });
    retry->addWidget(m_retryText, 1, Qt::AlignVCenter);
    retry->addWidget(m_retry, 0, Qt::AlignVCenter);
    layout->addWidget(m_retryRow);

    connect(&model, &KavroEditModel::changed, this, &KavroEditPreviewCard::sync);
    // Starts at 92, the wide layout's floor, until the screen applies its measures.
    setVideoHeight(92);
    // The first sync fills every control before any model change arrives.
    sync();
}

void KavroEditPreviewCard::setVideoHeight(int height)
{
    // Returns early when the frame already has this height, so the screen's calls on every resize
    // do nothing when the height is unchanged.
    if (m_video->height() == height && m_video->minimumHeight() == height)
        return;
    m_video->setFixedHeight(height);
}

int KavroEditPreviewCard::videoHeight() const
{
    // setFixedHeight sets the minimum height, so this reads the height asked for, even before the
    // frame has been laid out.
    return m_video->minimumHeight();
}

void KavroEditPreviewCard::reattachPlayer()
{
    if (!m_model)
        return;
    // Showing the very same player is a no-op for the view: let go first.
    m_player->setPlayer(nullptr);
    m_player->setPlayer(m_model->playback().player());
}

void KavroEditPreviewCard::sync()
{
    if (!m_model)
        return;
    const KavroEditModel& model = *m_model;
    const KavroCutPlayback& playback = model.playback();

    // The overlay shows for preparing, with the spinner, and for empty, with text only. Any other
    // state hides it and clears its text.
    const bool preparing = playback.state() == KavroCutPlayback::State::preparing;
    const bool empty = playback.state() == KavroCutPlayback::State::empty;
    const QString overlayText = preparing ? preparingText : empty ? emptyText : QString();
    // Touched only when visibility or text differs, so the native overlay is not re-shown on every
    // model change.
    if (m_overlay->isVisibleTo(this) != (preparing || empty) || m_overlayText->text() != overlayText) {
        m_overlay->setVisible(preparing || empty);
        m_spinner->setVisible(preparing);
        m_overlayText->setText(overlayText);
    }
    // m_shownState starts empty, so the first sync always schedules a placement.
    if (m_shownState != playback.state()) {
        // A new item may bring the picture's window up again: the overlays
        // follow once it has.
        m_shownState = playback.state();
        QTimer::singleShot(0, this, &KavroEditPreviewCard::placeOverlays);
    }

    m_expand->setEnabled(usable(model));
    m_play->setEnabled(usable(model));
    m_play->setIcon(symbol(playback.isPlaying() ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"), m_play));
    m_play->setAccessibleName(playName(model));
    m_play->setToolTip(playName(model));

    m_playbackLine->setText(playbackReadout(model));
    // The source readout shows only while the selected cut is shown, but its text is refreshed
    // either way.
    m_sourceLine->setVisible(model.showsSelectedCut());
    m_sourceLine->setText(sourceReadout(model));

    // Exactly one of the two shows: the mode picker once a review exists, "Before auto edit" until
    // then.
    m_mode->setVisible(model.reviewCreated());
    m_beforeAutoEdit->setVisible(!model.reviewCreated());
    m_mode->setEnabled(!model.isBusy() && model.initialized());
    {
        // Blocked so that setting the index from the playback's mode emits no index-change
        // signals.
        const QSignalBlocker quiet(m_mode);
        // findData returns -1 for a mode with no item, which leaves the picker showing no choice.
        m_mode->setCurrentIndex(m_mode->findData(static_cast<int>(playback.mode())));
    }

    m_cutAway->setVisible(playback.snappedFromExcluded() && !playback.isPlaying());

    // The row follows the playback's optional error; with no error the message is emptied.
    m_retryRow->setVisible(playback.error().has_value());
    m_retryText->setText(playback.error().value_or(QString()));
    m_retry->setEnabled(!model.isBusy());
}

bool KavroEditPreviewCard::eventFilter(QObject* watched, QEvent* event)
{
    // On a resize the mask is reshaped at once and the overlays are placed for the new size.
    if (watched == m_video && event->type() == QEvent::Resize) {
        roundVideoCorners();
        placeOverlays();
    } else if (watched == m_video && event->type() == QEvent::Show) {
        // The picture is a window of its own once shown (or moved to another
        // column): the overlays go back on top of it after it is made.
        QTimer::singleShot(0, this, &KavroEditPreviewCard::placeOverlays);
    }
    return KavroGlassSurface::eventFilter(watched, event);
}

void KavroEditPreviewCard::roundVideoCorners()
{
    // The mask is rebuilt from the frame's current rectangle, so it has to follow every resize.
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(m_video->rect()), videoCornerRadius, videoCornerRadius);
    m_video->setMask(QRegion(rounded.toFillPolygon().toPolygon()));
}

void KavroEditPreviewCard::placeOverlays()
{
    const QRect area = m_video->rect();

    // The overlay takes its size hint, shrunk to fit the frame, and is centred using integer
    // halves. Example: in a 400 × 200 frame, a 260 × 40 overlay goes to (69, 79), since the
    // rectangle's centre is (199, 99).
    const QSize overlaySize = m_overlay->sizeHint().boundedTo(area.size());
    m_overlay->setGeometry(QRect(area.center() - QPoint(overlaySize.width() / 2, overlaySize.height() / 2), overlaySize));
    // Raised on every placement, because a newly made picture window can end up above it.
    m_overlay->raise();
    // right() is the last pixel column, so the +1 leaves a 4-pixel inset. Example: frame width 400
    // and button width 44 give x = 399 − 4 − 44 + 1 = 352, so the button spans 352 to 395.
    m_expand->move(area.right() - 4 - m_expand->width() + 1, area.top() + 4);
    m_expand->raise();
}

} // namespace kavro
