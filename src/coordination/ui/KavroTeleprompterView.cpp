/*
 * Builds the screen shown on a device in the Teleprompter role: a full-page canvas that reports
 * its playhead to the coordinator, and a strip of three buttons under it. The buttons are wired
 * straight to the coordinator's prompter model. Two signals trigger `refresh()`: a change in the
 * model's state and a change in the coordinator; a model change also hands the new state to the
 * canvas first. `openSettings()` keeps at most one settings dialog alive. It tracks the dialog
 * through a guarded pointer that becomes null once the dialog deletes itself on close.
 */
#include "coordination/ui/KavroTeleprompterView.h"

#include "coordination/KavroLinkCoordinator.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroPrompterControls.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroSymbols.h"

#include <QtGui/QShowEvent>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Builds one strip button: the tooltip and the accessible name get the same text. Tab focus only,
// so the keyboard can reach it but a mouse click does not take focus away from the canvas.
QToolButton* iconButton(const QString& objectName, const QString& symbol, const QString& name)
{
    auto* button = new QToolButton;
    button->setObjectName(objectName);
    button->setIcon(kavroSymbol(symbol, Qt::white));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    // Bordered, readable over black text and over white text alike.
    button->setStyleSheet(QStringLiteral(
        "QToolButton { background: rgba(40, 40, 44, 0.78); border: 1px solid rgba(255, 255, 255, 0.28);"
        " border-radius: 8px; padding: 7px 11px; }"
        "QToolButton:hover { background: rgba(64, 64, 70, 0.86); }"
        "QToolButton:pressed { background: rgba(90, 90, 96, 0.92); }"
        "QToolButton:focus { border-color: rgba(120, 220, 255, 0.9); }"));
    return button;
}

} // namespace

KavroTeleprompterView::KavroTeleprompterView(KavroLinkCoordinator& link, QWidget* parent)
    : KavroPage(parent)
    , m_link(link)
    , m_canvas(new KavroPrompterCanvas(1.0, [this](double progress, double height) {
        // Each playhead report from the canvas (progress and content height) goes straight to the
        // coordinator, so controlling devices can follow this screen's position.
        m_link.reportPlayhead(progress, height);
    }))
    , m_buttons(new QWidget)
    , m_play(iconButton(QStringLiteral("playPauseButton"), QStringLiteral("play.fill"), QStringLiteral("Play")))
    , m_restart(iconButton(QStringLiteral("restartButton"), QStringLiteral("backward.end.fill"),
                           QStringLiteral("Restart")))
    , m_settings(iconButton(QStringLiteral("settingsButton"), QStringLiteral("slider.horizontal.3"),
                            QStringLiteral("Teleprompter settings")))
{
    setObjectName(QStringLiteral("teleprompterView"));
    // The page paints black itself, so the strip's margins and any area the canvas does not cover
    // stay black.
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);

    // The buttons sit in a black strip under the canvas, never over it: over
    // the canvas they would hide the lines that pass beneath them, the last
    // one for good once the text stops.
    m_buttons->setObjectName(QStringLiteral("teleprompterButtons"));
    auto* row = new QHBoxLayout(m_buttons);
    row->setContentsMargins(18, 10, 18, 10);
    row->setSpacing(8);
    row->addStretch(1);
    row->addWidget(m_play);
    row->addWidget(m_restart);
    row->addWidget(m_settings);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Stretch 1 gives the canvas every pixel the strip does not use; while the strip is hidden,
    // the canvas fills the whole page.
    layout->addWidget(m_canvas, 1);
    layout->addWidget(m_buttons);

    KavroPrompterModel& prompter = m_link.prompter();
    connect(m_play, &QToolButton::clicked, &prompter, &KavroPrompterModel::togglePlayback);
    connect(m_restart, &QToolButton::clicked, &prompter, [&prompter] { prompter.restart(); });
    connect(m_settings, &QToolButton::clicked, this, &KavroTeleprompterView::openSettings);
    // The canvas gets the new state before `refresh()`, so the button symbol and the drawn text
    // follow the same state.
    connect(&prompter, &KavroPrompterModel::stateChanged, this, [this] {
        m_canvas->setState(m_link.prompter().state());
        refresh();
    });
    connect(&m_link, &KavroLinkCoordinator::changed, this, &KavroTeleprompterView::refresh);
    // No state-change signal fires for the state already present, so the canvas and buttons are
    // brought in line once here.
    m_canvas->setState(prompter.state());
    refresh();
}

void KavroTeleprompterView::refresh()
{
    // A controlling device that owns this teleprompter drives it.
    m_buttons->setHidden(m_link.role() != KavroDeviceRole::control && m_link.promptOwner().has_value());
    const bool playing = m_link.prompter().state().isPlaying;
    const QString symbol = playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
    // The icon, tooltip and accessible name are rebuilt only when the symbol actually changes.
    // `m_playSymbol` starts empty, so the first refresh always sets it.
    if (symbol != m_playSymbol) {
        m_playSymbol = symbol;
        m_play->setIcon(kavroSymbol(symbol, Qt::white));
        const QString name = playing ? QStringLiteral("Pause") : QStringLiteral("Play");
        m_play->setToolTip(name);
        m_play->setAccessibleName(name);
    }
}

void KavroTeleprompterView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
    // A spontaneous show, such as the window being restored, does not ask the coordinator to sync
    // the account again.
    if (!event->spontaneous())
        m_link.syncAccount();
}

void KavroTeleprompterView::openSettings()
{
    // The guarded pointer turns null once the dialog deletes itself on close. While the dialog
    // exists, a second click only raises it.
    if (m_settingsDialog) {
        m_settingsDialog->raise();
        return;
    }
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("teleprompterSettings"));
    dialog->setWindowTitle(QStringLiteral("Teleprompter"));
    // Window-modal: only this screen's window is blocked while the dialog is open.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setMinimumSize(340, 420);
    dialog->resize(400, 600);

    auto* background = new KavroCanvasBackground;
    auto* scroll = new QScrollArea;
    // No Tab stop of its own: Tab goes from control to control, and the
    // scroll area brings the focused one into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* padded = new QVBoxLayout(content);
    padded->setContentsMargins(20, 20, 20, 20);
    // The controls edit the same prompter model the canvas draws from, so changes show on the
    // canvas as they are made.
    padded->addWidget(new KavroPrompterControls(m_link.prompter()));
    scroll->setWidget(content);
    auto* backgroundLayout = new QVBoxLayout(background);
    backgroundLayout->setContentsMargins(0, 0, 0, 0);
    backgroundLayout->addWidget(scroll);
    auto* dialogLayout = new QVBoxLayout(dialog);
    dialogLayout->setContentsMargins(0, 0, 0, 0);
    dialogLayout->addWidget(background);

    m_settingsDialog = dialog;
    // `open()` shows the dialog window-modally and returns at once; no result is read back.
    dialog->open();
}

} // namespace kavro
