/*
 * Builds each choice card as a checkable button that wraps a glass card holding a row: the symbol,
 * the title over the subtitle, and the mark. Every child is transparent to the mouse, so the
 * button gets each click. updateLook redraws both symbols as pixmaps when the card is made, on
 * each toggle and on palette or font changes, sizing them to a text style's line height at the
 * device pixel ratio. Painting adds only a focus ring around the card's shape. Return and Enter
 * click the button, and nextCheckState is empty, so only setChecked from outside changes the
 * checked state.
 */
#include "coordination/ui/KavroPrompterChoiceCard.h"

#include "style/KavroAppearance.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// The side is the line height of the style's font, derived from the widget's font, so a symbol
// grows and shrinks with the text beside it.
int symbolSide(KavroTextStyle style, const QFont& base)
{
    return QFontMetrics(kavroFont(style, base)).height();
}

} // namespace

KavroPrompterChoiceCard::KavroPrompterChoiceCard(std::optional<QString> identity, const QString& title,
                                                 const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent)
    , m_identity(std::move(identity))
    , m_icon(new QLabel)
    , m_title(kavroNameLabel(title, KavroTextStyle::headline))
    , m_subtitle(kavroNameLabel(subtitle, KavroTextStyle::caption, KavroTextTone::secondary))
    , m_mark(new QLabel)
{
    // The object name tells a remote prompter's card from this device's, for style sheets and
    // lookups.
    setObjectName(m_identity ? QStringLiteral("remoteChoice") : QStringLiteral("thisDeviceChoice"));
    // Checkable so that assistive technology reports the selection; the empty nextCheckState keeps
    // a click from flipping it.
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Symbols only; plain text all the same, like every label of the card.
    m_icon->setTextFormat(Qt::PlainText);
    m_mark->setTextFormat(Qt::PlainText);

    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(4);
    m_title->setObjectName(QStringLiteral("choiceTitle"));
    m_subtitle->setObjectName(QStringLiteral("choiceSubtitle"));
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // The texts take what the symbol and the mark leave, so the mark stays at
    // the trailing edge.
    layout->addLayout(texts, 1);
    layout->addWidget(m_mark, 0, Qt::AlignVCenter);
    // The glass card wraps the row; paintEvent reads its shape and corner radius as a
    // KavroGlassSurface.
    m_card = kavroGlassCard(row);

    // Every click lands on the button itself.
    for (QWidget* child : {static_cast<QWidget*>(row), m_card, static_cast<QWidget*>(m_icon),
                           static_cast<QWidget*>(m_title), static_cast<QWidget*>(m_subtitle),
                           static_cast<QWidget*>(m_mark)})
        child->setAttribute(Qt::WA_TransparentForMouseEvents);

    // No margins, so the card fills the whole button.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(m_card);

    // A setChecked from outside emits toggled, which redraws the mark in the accent or secondary
    // colour.
    connect(this, &QAbstractButton::toggled, this, &KavroPrompterChoiceCard::updateLook);
    updateLook();
}

QString KavroPrompterChoiceCard::title() const
{
    return m_title->text();
}

QString KavroPrompterChoiceCard::subtitle() const
{
    return m_subtitle->text();
}

void KavroPrompterChoiceCard::setTitles(const QString& title, const QString& subtitle)
{
    // Each text and its accessible name change only when the text differs, so repeated calls with
    // the same titles relabel nothing.
    if (m_title->text() != title) {
        m_title->setText(title);
        setAccessibleName(title);
    }
    if (m_subtitle->text() != subtitle) {
        m_subtitle->setText(subtitle);
        setAccessibleDescription(subtitle);
    }
}

QString KavroPrompterChoiceCard::markSymbol() const
{
    return isChecked() ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
}

void KavroPrompterChoiceCard::updateLook()
{
    // The secondary colour is the window text at 68% opacity; the unchecked mark uses it.
    const qreal ratio = devicePixelRatioF();
    const QColor text = palette().color(QPalette::WindowText);
    QColor secondary = text;
    secondary.setAlphaF(0.68f);

    // The device symbol takes title2's line height and the mark takes title3's.
    const int iconSide = symbolSide(KavroTextStyle::title2, font());
    // A card with an identity names a remote prompter and shows the viewfinder symbol; this device
    // shows the display symbol.
    const QString icon = m_identity ? QStringLiteral("text.viewfinder") : QStringLiteral("display");
    m_icon->setPixmap(kavroSymbolPixmap(icon, QSize(iconSide, iconSide), text, ratio));
    m_icon->setFixedSize(iconSide, iconSide);

    const int markSide = symbolSide(KavroTextStyle::title3, font());
    const QColor markColor = isChecked() ? guidedAccent() : secondary;
    m_mark->setPixmap(kavroSymbolPixmap(markSymbol(), QSize(markSide, markSide), markColor, ratio));
    m_mark->setFixedSize(markSide, markSide);
}

void KavroPrompterChoiceCard::paintEvent(QPaintEvent*)
{
    // The card draws itself; the button adds only the keyboard focus ring
    // around the card's shape.
    if (!hasFocus())
        return;
    // shapeRect is in the card's coordinates, so it is moved by the card's position into the
    // button's.
    auto* surface = static_cast<KavroGlassSurface*>(m_card);
    const QRectF shape = surface->shapeRect().translated(m_card->pos());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(guidedAccent(), 2));
    painter.setBrush(Qt::NoBrush);
    // The ring sits 1.5 outside the shape, and the radius grows by the same 1.5, so the ring
    // follows the card's corners at an even distance.
    painter.drawPath(continuousRoundedRect(shape.adjusted(-1.5, -1.5, 1.5, 1.5), surface->cornerRadius() + 1.5));
}

void KavroPrompterChoiceCard::keyPressEvent(QKeyEvent* event)
{
    // Auto-repeats are ignored, so holding Return clicks once; Space goes to QAbstractButton's own
    // handling.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void KavroPrompterChoiceCard::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    switch (event->type()) {
    case QEvent::EnabledChange:
        // The dimmed card shows the disabled state; the disabled button itself takes no input.
        kavroSetDimmed(m_card, !isEnabled());
        break;
    case QEvent::PaletteChange:
    case QEvent::FontChange:
        // Palette and font changes alter the symbols' colours and sizes, so the pixmaps are drawn
        // again.
        updateLook();
        break;
    default:
        break;
    }
}

// QAbstractButton calls this on a click before emitting clicked; left empty, the click leaves the
// checked state unchanged.
void KavroPrompterChoiceCard::nextCheckState()
{
    // The coordinator's selection sets the checked state; a click only asks.
}

} // namespace kavro
