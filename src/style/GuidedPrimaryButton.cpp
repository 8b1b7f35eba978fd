/*
 * Lays out and paints a wide call-to-action button on a glass surface inset from the widget by the
 * glass shadow margins, with an optional symbol before a title that wraps instead of being cut.
 * heightForWidth, sizeHint and paintEvent all measure the title through textWidthFor with the same
 * textFlags, so the height the layout grants matches the lines that are painted. The style
 * supplies the tint, the text colour and the pressed opacity. Clicks count only inside the rounded
 * surface, and Return and Enter click it as Space does.
 */
#include "style/GuidedPrimaryButton.h"

#include "style/KavroSymbols.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {
// The surface is inset by the glass shadow margins so the shadow fits inside the widget. The same
// wrap flags are used for measuring and for drawing.
constexpr int sideMargin = KavroGlassSurface::shadowMarginSide;
constexpr int topMargin = KavroGlassSurface::shadowMarginTop;
constexpr int bottomMargin = KavroGlassSurface::shadowMarginBottom;
constexpr int textFlags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextWordWrap;
} // namespace

// When disabled, nullopt is passed on to glassSurfaceLook, so the surface gets no tint.
std::optional<QColor> GuidedPrimaryButtonStyle::surfaceTint(bool enabled) const
{
    if (!enabled)
        return std::nullopt;
    return tint;
}

QColor GuidedPrimaryButtonStyle::foreground(bool enabled, const QPalette& palette) const
{
    if (enabled)
        return Qt::black;
    return palette.color(QPalette::Disabled, QPalette::WindowText);
}

// Expanding width with height-for-width lets layouts give the button all the width there is and
// then ask how tall the wrapped title needs it to be.
GuidedPrimaryButton::GuidedPrimaryButton(GuidedButtonLabel label, GuidedPrimaryButtonStyle style, QWidget* parent)
    : QAbstractButton(parent)
    , m_label(std::move(label))
    , m_style(std::move(style))
{
    setText(m_label.title);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFont(headlineFont());
}

// updateGeometry is needed because a new title can wrap onto a different number of lines; update
// repaints it.
void GuidedPrimaryButton::setLabel(GuidedButtonLabel label)
{
    m_label = std::move(label);
    setText(m_label.title);
    updateGeometry();
    update();
}

// One point larger than the base font but never under 11: 9pt becomes 11 and 12pt becomes 13. A
// pixel-sized font reports pointSizeF of -1 and keeps its size, gaining only the weight.
QFont GuidedPrimaryButton::headlineFont() const
{
    QFont font = QWidget::font();
    font.setWeight(QFont::DemiBold);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(std::max(font.pointSizeF() + 1.0, 11.0));
    return font;
}

QRectF GuidedPrimaryButton::surfaceRect() const
{
    return QRectF(rect()).adjusted(sideMargin, topMargin, -sideMargin, -bottomMargin);
}

// Width left for the title: the given width minus both shadow margins and both paddings (36), and
// minus 26 more when there is a symbol. The floor of 1 keeps boundingRect from getting a zero or
// negative width.
int GuidedPrimaryButton::textWidthFor(int width) const
{
    int available = width - 2 * sideMargin - 2 * GuidedPrimaryButtonStyle::horizontalPadding;
    if (m_label.symbol)
        available -= GuidedPrimaryButtonStyle::symbolSize + GuidedPrimaryButtonStyle::symbolSpacing;
    return std::max(available, 1);
}

// The 100000-tall rect lets only the width limit the bounds. Example: one 20 px line gives 20 + 28
// = 48, which is raised to the 52 minimum; three such lines give 60 + 28 = 88. The shadow margins
// are then added on top.
int GuidedPrimaryButton::heightForWidth(int width) const
{
    const QFontMetrics metrics(font());
    const QRect textBounds = metrics.boundingRect(QRect(0, 0, textWidthFor(width), 100000), textFlags, m_label.title);
    const int content = std::max(textBounds.height(), m_label.symbol ? GuidedPrimaryButtonStyle::symbolSize : 0);
    const int surface = std::max(content + 2 * GuidedPrimaryButtonStyle::verticalPadding,
                                 GuidedPrimaryButtonStyle::minimumHeight);
    return surface + topMargin + bottomMargin;
}

// The width fits the title on one unwrapped line; the height is whatever that width needs.
QSize GuidedPrimaryButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    int width = metrics.horizontalAdvance(m_label.title) + 2 * GuidedPrimaryButtonStyle::horizontalPadding + 2 * sideMargin;
    if (m_label.symbol)
        width += GuidedPrimaryButtonStyle::symbolSize + GuidedPrimaryButtonStyle::symbolSpacing;
    return {width, heightForWidth(width)};
}

// Allows at least 40 px of text room beyond margins and padding, and one minimum-height surface.
QSize GuidedPrimaryButton::minimumSizeHint() const
{
    return {2 * sideMargin + 2 * GuidedPrimaryButtonStyle::horizontalPadding + 40,
            GuidedPrimaryButtonStyle::minimumHeight + topMargin + bottomMargin};
}

// Only the rounded surface counts as a hit, so the shadow margins and the cut corners do not
// click.
bool GuidedPrimaryButton::hitButton(const QPoint& pos) const
{
    return continuousRoundedRect(surfaceRect(), GuidedPrimaryButtonStyle::cornerRadius).contains(pos);
}

// Auto-repeats are ignored, so holding Return clicks once; every other key, Space included, goes
// to the base class.
void GuidedPrimaryButton::keyPressEvent(QKeyEvent* event)
{
    // Space presses the button (QAbstractButton); Return and Enter do too.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// Relayouts on font or enabled changes, and the base class still handles the event afterwards.
void GuidedPrimaryButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::EnabledChange)
        updateGeometry();
    QAbstractButton::changeEvent(event);
}

void GuidedPrimaryButton::paintEvent(QPaintEvent*)
{
    const bool enabled = isEnabled();
    QPainter painter(this);
    // The pressed opacity (0.78) dims everything painted after it; the focus ring sets it back to
    // 1.0 inside save/restore.
    painter.setOpacity(m_style.opacity(isDown()));

    GlassSurfaceLook look = glassSurfaceLook(m_style.surfaceTint(enabled), KavroAppearance::shared().state(), palette());
    // Hovering lightens the fill by 6%, and only when the look has a fill.
    if (enabled && underMouse() && look.fill)
        look.fill = look.fill->lighter(106);
    const QRectF surface = surfaceRect();
    paintGlassSurface(painter, surface, GuidedPrimaryButtonStyle::cornerRadius, look);
    if (hasFocus()) {
        // The keyboard focus: a ring in the text colour just outside the
        // surface, clear of the tint, so it shows on any canvas.
        painter.save();
        painter.setOpacity(1.0);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::WindowText), 2));
        painter.setBrush(Qt::NoBrush);
        // The ring sits 2.5 outside the surface, and its radius grows by the same 2.5 so it runs
        // parallel to the rounded corners.
        painter.drawPath(continuousRoundedRect(surface.adjusted(-2.5, -2.5, 2.5, 2.5),
                                               GuidedPrimaryButtonStyle::cornerRadius + 2.5));
        painter.restore();
    }

    // The row: symbol, then the wrapped title, centred as a group.
    const QColor foreground = m_style.foreground(enabled, palette());
    const QRect textArea = surface.adjusted(GuidedPrimaryButtonStyle::horizontalPadding, GuidedPrimaryButtonStyle::verticalPadding,
                                            -GuidedPrimaryButtonStyle::horizontalPadding,
                                            -GuidedPrimaryButtonStyle::verticalPadding).toRect();
    const QFontMetrics metrics(font());
    // Measured at the widget's current width through textWidthFor, as heightForWidth does, so the
    // lines drawn are the lines the height was made for.
    const QRect titleBounds = metrics.boundingRect(QRect(0, 0, textWidthFor(width()), 100000), textFlags, m_label.title);
    int rowWidth = titleBounds.width();
    if (m_label.symbol)
        rowWidth += GuidedPrimaryButtonStyle::symbolSize + GuidedPrimaryButtonStyle::symbolSpacing;
    // Centres symbol and title as one group: a 200 px area with a 120 px title and a symbol (26)
    // gives a 146 px row and a 27 px offset. max(0, …) keeps an oversized row starting at the left
    // edge.
    int x = textArea.left() + std::max(0, (textArea.width() - rowWidth) / 2);

    if (m_label.symbol) {
        const int side = GuidedPrimaryButtonStyle::symbolSize;
        const QPixmap symbol = kavroSymbolPixmap(*m_label.symbol, QSize(side, side), foreground, devicePixelRatioF());
        // The symbol is centred vertically, one pixel lower.
        painter.drawPixmap(QPoint(x, textArea.center().y() - side / 2 + 1), symbol);
        x += side + GuidedPrimaryButtonStyle::symbolSpacing;
    }
    painter.setPen(foreground);
    painter.setFont(font());
    // The box is as wide as the wrapped title, so textFlags centre each line inside it and centre
    // the block vertically in the padded area.
    painter.drawText(QRect(x, textArea.top(), titleBounds.width(), textArea.height()), textFlags, m_label.title);
}

} // namespace kavro
