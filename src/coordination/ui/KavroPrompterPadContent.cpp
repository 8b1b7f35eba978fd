/*
 * Builds the pad's display for one project: a glass card over a canvas background holding a title
 * with its symbol, the gesture help, a divider, a row with the playback status and a percentage,
 * then the device line and the error line. The three text methods read the coordinator and its
 * teleprompter model each time they are called, and refresh writes their results into the labels.
 * refresh runs once at the end of the constructor and again on each changed signal from the
 * coordinator or the model.
 */
#include "coordination/ui/KavroPrompterPadContent.h"

#include "coordination/KavroLinkCoordinator.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace kavro {

KavroPrompterPadContent::KavroPrompterPadContent(QUuid projectID, KavroLinkCoordinator& link, QWidget* parent)
    : QWidget(parent)
    , m_projectID(projectID)
    , m_link(link)
    , m_status(kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary))
    , m_progress(kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary))
    // Device names and errors come from other devices: they break inside a
    // word that is longer than the pad is wide instead of widening the pad.
    , m_device(kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary))
    , m_error(kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary))
{
    setObjectName(QStringLiteral("prompterPadContent"));
    auto* column = new QWidget;
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(2, 2, 2, 2); // with the card's 16: 18 inside the glass
    stack->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* symbol = new QLabel;
    const QFont headline = kavroFont(KavroTextStyle::headline, font());
    // The symbol is a square as tall as one line of the headline font, so it matches the title
    // beside it; the pixmap is drawn at the widget's device pixel ratio.
    const int side = QFontMetrics(headline).height();
    symbol->setPixmap(kavroSymbolPixmap(QStringLiteral("text.viewfinder"), QSize(side, side),
                                        palette().color(QPalette::WindowText), devicePixelRatioF()));
    titleRow->addWidget(symbol);
    titleRow->addWidget(kavroLabel(QStringLiteral("Teleprompter pad"), KavroTextStyle::headline));
    titleRow->addStretch(1);
    stack->addLayout(titleRow);

    stack->addWidget(kavroLabel(QStringLiteral("Single click: pause\nDouble click: resume\nTriple click: restart\n"
                                               "Scroll: pause and move text"),
                                KavroTextStyle::subheadline, KavroTextTone::secondary));
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    stack->addWidget(divider);

    auto* statusRow = new QHBoxLayout;
    m_status->setObjectName(QStringLiteral("padStatus"));
    m_progress->setObjectName(QStringLiteral("padProgress"));
    // The status label takes all spare width (stretch 1), while the percentage keeps its natural
    // width on one line at the right edge.
    m_progress->setWordWrap(false);
    m_progress->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    statusRow->addWidget(m_status, 1);
    statusRow->addWidget(m_progress);
    stack->addLayout(statusRow);
    m_device->setObjectName(QStringLiteral("padDevice"));
    m_error->setObjectName(QStringLiteral("padError"));
    // With a line spacing of 16 pixels each label is capped at 34 pixels, so a long name or error
    // cannot make the pad grow beyond two lines.
    for (QLabel* label : { m_device, m_error }) {
        // At most two lines.
        label->setMaximumHeight(2 * label->fontMetrics().lineSpacing() + 2);
        stack->addWidget(label);
    }
    stack->addStretch(1);

    auto* card = kavroGlassCard(column);
    auto* background = new KavroCanvasBackground;
    auto* backgroundLayout = new QVBoxLayout(background);
    backgroundLayout->setContentsMargins(8, 8, 8, 8);
    backgroundLayout->addWidget(card);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(background);

    connect(&m_link, &KavroLinkCoordinator::changed, this, &KavroPrompterPadContent::refresh);
    connect(&m_link.prompter(), &KavroPrompterModel::changed, this, &KavroPrompterPadContent::refresh);
    refresh();
}

QString KavroPrompterPadContent::statusText() const
{
    // Without control of this project the waiting text is shown, whatever the model's play flag
    // says.
    if (!m_link.canControl(m_projectID))
        return QStringLiteral("Waiting for this project's teleprompter");
    return m_link.prompter().state().isPlaying ? QStringLiteral("Scrolling") : QStringLiteral("Paused");
}

QString KavroPrompterPadContent::progressText() const
{
    // The clamp keeps the value in 0...1 but lets NaN through, and the isnan check turns NaN into
    // 0%. Truncation means 0.999 shows as 99%, and only exactly 1 shows 100%.
    const double progress = std::clamp(m_link.prompter().playheadProgress(), 0.0, 1.0);
    return QString::number(std::isnan(progress) ? 0.0 : std::trunc(progress * 100), 'f', 0)
           + QLatin1Char('%');
}

QString KavroPrompterPadContent::deviceText() const
{
    // With nothing selected the script is shown here. A selected identifier is looked up among the
    // engine's peers by id, and the first match gives the name; an identifier with no current peer
    // falls back to the generic remote text.
    QString device = QStringLiteral("This computer");
    if (const std::optional<QString>& selected = m_link.selectedPrompterID()) {
        device = QStringLiteral("Remote teleprompter");
        for (const VrelLinkPeer& peer : m_link.engine().peers()) {
            if (peer.id == *selected) {
                device = peer.name;
                break;
            }
        }
    }
    return device + (m_link.canSeek(m_projectID) ? QStringLiteral(" · scroll ready")
                                                 : QStringLiteral(" · waiting for scroll feedback"));
}

void KavroPrompterPadContent::refresh()
{
    m_status->setText(statusText());
    m_progress->setText(progressText());
    m_device->setText(deviceText());
    // With no error the label gets an empty text and is hidden, so the empty line takes no space.
    const std::optional<QString>& error = m_link.error();
    m_error->setText(error.value_or(QString()));
    m_error->setHidden(!error);
}

} // namespace kavro
