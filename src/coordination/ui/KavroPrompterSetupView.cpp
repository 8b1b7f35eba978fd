/*
 * Builds the setup page for one project's teleprompter: a column, limited to a readable width,
 * holding a heading, a warning, an explanation, a choice card for this device and one per
 * teleprompter peer, a hint when there is no peer, nearby devices, the coordinator's error, test
 * buttons, a scaled preview and the appearance controls. refresh recomputes the cards, visibility
 * and enabled states on every coordinator change, while model state changes update only the
 * preview and the play button. Each click handler checks canServeProject again before acting. A
 * non-spontaneous show asks the coordinator to prepare the prompter with the script, and a
 * non-spontaneous hide pauses a test scroll.
 */
#include "coordination/ui/KavroPrompterSetupView.h"

#include "coordination/KavroLinkCoordinator.h"
#include "coordination/ui/KavroNearbyDevicesView.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroPrompterChoiceCard.h"
#include "coordination/ui/KavroPrompterControls.h"
#include "style/KavroAppearance.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QPainter>
#include <QtGui/QShowEvent>
#include <QtWidgets/QGraphicsEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Draws its widget only inside a rounded rectangle with continuous corners,
// with antialiased edges (a widget mask would leave jagged ones).
class RoundedClipEffect final : public QGraphicsEffect {
public:
    RoundedClipEffect(qreal radius, QObject* parent) : QGraphicsEffect(parent), m_radius(radius) {}

protected:
    void draw(QPainter* painter) override
    {
        QPoint offset;
        // NoPad asks for the source without extra margin, and the offset puts the pixmap back
        // where the widget draws.
        const QPixmap source = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
        if (source.isNull())
            return;
        // The buffer is reallocated only when the source size or pixel ratio changes; otherwise it
        // is cleared and reused.
        if (m_image.size() != source.size() || m_image.devicePixelRatio() != source.devicePixelRatio()) {
            m_image = QImage(source.size(), QImage::Format_ARGB32_Premultiplied);
            m_image.setDevicePixelRatio(source.devicePixelRatio());
        }
        m_image.fill(Qt::transparent);
        {
            QPainter clip(&m_image);
            clip.setRenderHint(QPainter::Antialiasing);
            // The path is filled opaque first, then SourceIn keeps the source only where that fill
            // has alpha, so antialiased edge pixels come out partly transparent. The path is in
            // logical units because the image's pixel ratio scales the painter: a 600×200 source
            // at ratio 2 gives a 300×100 rectangle.
            const QSizeF logical = QSizeF(source.size()) / source.devicePixelRatio();
            clip.fillPath(continuousRoundedRect(QRectF(QPointF(0, 0), logical), m_radius), Qt::black);
            clip.setCompositionMode(QPainter::CompositionMode_SourceIn);
            clip.drawPixmap(0, 0, source);
        }
        painter->drawImage(offset, m_image);
    }

private:
    qreal m_radius;
    // Reused from frame to frame: the preview repaints 60 times a second.
    QImage m_image;
};

QPushButton* borderedButton(const QString& objectName, const QString& text)
{
    // Only the icon size is fixed here; refreshPlayButton sets the play and restart icons.
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(14, 14));
    return button;
}

} // namespace

KavroPrompterSetupView::KavroPrompterSetupView(QUuid projectID, QString script, KavroLinkCoordinator& link,
                                               QWidget* parent)
    : KavroPage(parent)
    , m_projectID(projectID)
    , m_script(std::move(script))
    , m_link(link)
{
    setObjectName(QStringLiteral("prompterSetup"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);

    // 1. Heading.
    auto* heading = kavroLabel(QStringLiteral("Choose your teleprompter"), KavroTextStyle::title2,
                               KavroTextTone::primary, true);
    column->addWidget(heading);

    // 2. The warning while the teleprompter may not be changed here.
    auto* warningRow = new QWidget;
    auto* warningLayout = new QHBoxLayout(warningRow);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    warningLayout->setSpacing(8);
    m_warningIcon = new QLabel;
    warningLayout->addWidget(m_warningIcon, 0, Qt::AlignTop);
    m_warningText = kavroLabel(QString::fromUtf8(kWarningText), KavroTextStyle::body);
    m_warningText->setObjectName(QStringLiteral("changeWarningText"));
    warningLayout->addWidget(m_warningText, 1);
    m_warning = kavroGlassCard(warningRow);
    m_warning->setObjectName(QStringLiteral("changeWarning"));
    column->addWidget(m_warning);

    // 3. Explanation.
    column->addWidget(kavroLabel(QString::fromUtf8(kExplanationText), KavroTextStyle::body, KavroTextTone::secondary));

    // 4. This device.
    m_thisDevice = new KavroPrompterChoiceCard(std::nullopt, QStringLiteral("This device"),
                                               QStringLiteral("Read your script beside the recording preview."));
    connect(m_thisDevice, &QAbstractButton::clicked, this, [this] {
        // The check runs again at click time, so a click while the project may not be changed here
        // does nothing. An empty selection stands for this device.
        if (m_link.canServeProject(m_projectID))
            m_link.selectPrompter(std::nullopt);
    });
    column->addWidget(m_thisDevice);

    // 5. The eligible remote teleprompters.
    m_remoteList = new QWidget;
    m_remoteList->setObjectName(QStringLiteral("remoteChoices"));
    m_remoteLayout = new QVBoxLayout(m_remoteList);
    m_remoteLayout->setContentsMargins(0, 0, 0, 0);
    m_remoteLayout->setSpacing(18);
    m_remoteList->setVisible(false); // no spacing for an empty list
    column->addWidget(m_remoteList);

    // 6. The hint while there is none.
    m_noRemote = kavroLabel(QString::fromUtf8(kNoRemoteText), KavroTextStyle::caption, KavroTextTone::secondary);
    m_noRemote->setObjectName(QStringLiteral("noRemoteHint"));
    column->addWidget(m_noRemote);

    // 7. Nearby devices.
    m_nearby = new KavroNearbyDevicesView(m_link, m_link.engine());
    column->addWidget(kavroGlassCard(m_nearby));

    // 8. The coordinator's error (its text can be a peer's refusal: plain text).
    m_error = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::error);
    m_error->setObjectName(QStringLiteral("prompterError"));
    column->addWidget(m_error);

    // 9. Test scroll and restart.
    m_testRow = new QWidget;
    m_testRow->setObjectName(QStringLiteral("testScrollButtons"));
    auto* testLayout = new QHBoxLayout(m_testRow);
    testLayout->setContentsMargins(0, 0, 0, 0);
    testLayout->setSpacing(10);
    m_play = borderedButton(QStringLiteral("testScroll"), QString());
    m_restart = borderedButton(QStringLiteral("testRestart"), QStringLiteral("Restart"));
    testLayout->addWidget(m_play);
    testLayout->addWidget(m_restart);
    testLayout->addStretch(1);
    KavroPrompterModel& prompter = m_link.prompter();
    // Both test buttons act directly on the model, behind the same guard as the cards.
    connect(m_play, &QPushButton::clicked, this, [this] {
        if (m_link.canServeProject(m_projectID))
            m_link.prompter().togglePlayback();
    });
    connect(m_restart, &QPushButton::clicked, this, [this] {
        if (m_link.canServeProject(m_projectID))
            m_link.prompter().restart();
    });
    column->addWidget(m_testRow);

    // 10. The preview: the prompter state at a small scale; its reports are
    // not the teleprompter's and are dropped.
    m_preview = new KavroPrompterCanvas(kPreviewScale, [](double, double) {});
    m_preview->setObjectName(QStringLiteral("prompterPreview"));
    m_preview->setAccessibleName(QStringLiteral("Teleprompter text preview"));
    m_preview->setFixedHeight(kPreviewHeight);
    m_preview->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_preview->setMinimumWidth(0);
    // The clip effect is parented to the preview, so it is destroyed with it.
    m_preview->setGraphicsEffect(new RoundedClipEffect(kPreviewRadius, m_preview));
    column->addWidget(m_preview);

    // 11. Appearance.
    m_controls = new KavroPrompterControls(prompter);
    column->addWidget(m_controls);
    column->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(readableWidth(content, 720));

    // Model state changes touch only the preview and the play button; the full refresh waits for
    // the coordinator's own change signal.
    connect(&prompter, &KavroPrompterModel::stateChanged, this, [this] {
        m_preview->setState(m_link.prompter().state());
        refreshPlayButton(false);
    });
    connect(&m_link, &KavroLinkCoordinator::changed, this, &KavroPrompterSetupView::refresh);
    // The preview gets the current state now because the signal reports only later changes.
    // refreshColors forces the play button's first text and icons before refresh runs.
    m_preview->setState(prompter.state());
    refreshColors();
    refresh();
}

QList<KavroPrompterChoiceCard*> KavroPrompterSetupView::choiceCards() const
{
    // This device's card always comes first, followed by the remote cards in the order they were
    // built.
    QList<KavroPrompterChoiceCard*> cards{m_thisDevice};
    cards.append(m_remoteCards);
    return cards;
}

void KavroPrompterSetupView::refresh()
{
    // This one flag drives the warning, each card's enabled state, the test row and the dimmed
    // controls.
    const bool canChange = m_link.canServeProject(m_projectID);
    m_warning->setVisible(!canChange);

    rebuildRemoteCards();
    m_noRemote->setVisible(m_remoteCards.isEmpty());

    // A card is marked when its identity is the selected one; this device
    // exactly when nothing is selected. A selected device that is gone leaves
    // every card unmarked until the selection changes.
    const std::optional<QString>& selected = m_link.selectedPrompterID();
    for (KavroPrompterChoiceCard* card : choiceCards()) {
        // Comparing the optionals makes this device's empty identity match an empty selection.
        card->setChecked(card->identity() == selected);
        card->setEnabled(canChange);
    }

    const std::optional<QString>& error = m_link.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());

    m_testRow->setEnabled(canChange);
    m_controls->setEnabled(canChange);
    kavroSetDimmed(m_controls, !canChange);
    refreshPlayButton(false);
}

void KavroPrompterSetupView::rebuildRemoteCards()
{
    // Each choice holds the peer's id, its name, and its platform with a connected suffix, in the
    // coordinator's order.
    QList<std::tuple<QString, QString, QString>> choices;
    for (const VrelLinkPeer& peer : m_link.prompterPeers())
        choices.append({peer.id, peer.name, peer.platform + QStringLiteral(" \u00B7 connected")});
    // An unchanged list leaves the cards as they are.
    if (choices == m_shownChoices)
        return;

    // The same ids in the same order count as the same devices. Peers [A, B] becoming [A, renamed
    // B] keep both cards, while [B, A] or a third peer rebuilds them all.
    bool sameDevices = choices.size() == m_remoteCards.size();
    for (qsizetype i = 0; sameDevices && i < choices.size(); ++i)
        sameDevices = m_remoteCards[i]->identity() == std::get<0>(choices[i]);
    if (sameDevices) {
        // Renamed devices keep their cards (and the keyboard focus on them).
        for (qsizetype i = 0; i < choices.size(); ++i)
            m_remoteCards[i]->setTitles(std::get<1>(choices[i]), std::get<2>(choices[i]));
    } else {
        for (KavroPrompterChoiceCard* card : std::as_const(m_remoteCards))
            delete card;
        m_remoteCards.clear();
        for (const auto& [id, title, subtitle] : choices) {
            auto* card = new KavroPrompterChoiceCard(id, title, subtitle);
            // Each card captures its own id by copy, so its handler selects that device after the
            // loop has moved on.
            connect(card, &QAbstractButton::clicked, this, [this, id = id] {
                if (m_link.canServeProject(m_projectID))
                    m_link.selectPrompter(id);
            });
            m_remoteLayout->addWidget(card);
            m_remoteCards.append(card);
        }
    }
    m_remoteList->setVisible(!m_remoteCards.isEmpty());
    // The list is stored once the cards match it, so the next call can skip unchanged peers.
    m_shownChoices = choices;
}

void KavroPrompterSetupView::refreshPlayButton(bool force)
{
    const bool playing = m_link.prompter().state().isPlaying;
    const QString symbol = playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill");
    // The text and icons change only when the symbol flips between playing and paused, unless
    // forced. Forcing is needed after a palette change, since the icon colour is taken from the
    // palette when the icon is drawn.
    if (symbol == m_playSymbol && !force)
        return;
    m_playSymbol = symbol;
    const QColor color = palette().color(QPalette::ButtonText);
    m_play->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Test scroll"));
    m_play->setIcon(kavroSymbol(symbol, color));
    m_restart->setIcon(kavroSymbol(QStringLiteral("backward.end.fill"), color));
}

void KavroPrompterSetupView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
    // Spontaneous show and hide events come from the window system, such as restoring a minimised
    // window, and are ignored; only Qt showing or hiding the page counts.
    if (event->spontaneous())
        return;
    // A refusal leaves its sentence in the coordinator's error, shown above.
    m_link.preparePrompter(m_projectID, m_script);
}

void KavroPrompterSetupView::hideEvent(QHideEvent* event)
{
    KavroPage::hideEvent(event);
    if (event->spontaneous())
        return;
    // Leaving stops a test scroll, but never touches a take's teleprompter.
    if (!m_link.canServeProject(m_projectID) || m_link.recording())
        return;
    // The whole state is copied and written back with only isPlaying cleared, so the other fields
    // keep their values.
    TeleprompterState state = m_link.prompter().state();
    if (!state.isPlaying)
        return;
    state.isPlaying = false;
    m_link.prompter().setState(state);
}

void KavroPrompterSetupView::changeEvent(QEvent* event)
{
    KavroPage::changeEvent(event);
    // Only palette changes redraw the colours; other change events just pass to the base class.
    if (event->type() == QEvent::PaletteChange)
        refreshColors();
}

void KavroPrompterSetupView::refreshColors()
{
    // The warning uses the shared appearance's orange, and its icon is a square as tall as one
    // line of the warning text's font.
    const QColor orange = colors::orange(KavroAppearance::shared().colorScheme());
    const int side = QFontMetrics(m_warningText->font()).height();
    m_warningIcon->setPixmap(
        kavroSymbolPixmap(QStringLiteral("video.badge.ellipsis"), QSize(side, side), orange, devicePixelRatioF()));
    m_warningIcon->setFixedSize(side, side);
    QPalette palette = m_warningText->palette();
    palette.setColor(QPalette::WindowText, orange);
    m_warningText->setPalette(palette);
    refreshPlayButton(true);
}

} // namespace kavro
