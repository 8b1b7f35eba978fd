/*
 * Builds the text styles: fonts scaled from a base font, tone colours, and labels set up with
 * both. kavroToneColor fades the palette's text toward the window colour only as far as contrast
 * allows against every background in textBackgrounds, which composites the same canvas and glass
 * layers that canvasLook and glassSurfaceLook describe. Contrast uses sRGB relative luminance.
 * styleLabel is shared by kavroLabel and kavroNameLabel; it sets plain text, word wrap, font and
 * colour, then listens to the shared appearance so the colour is worked out again when the
 * appearance changes.
 */
#include "style/KavroTextStyles.h"

#include "style/KavroStyles.h"

#include <QtGui/QPalette>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <algorithm>
#include <cmath>

namespace kavro {

QFont kavroFont(KavroTextStyle style, const QFont& base, bool bold)
{
    QFont font = base;
    // A font sized in pixels reports a point size of -1, so 10 points is used as the body size
    // instead; title from 10 points becomes 17.5 points.
    const qreal body = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    qreal size = body;
    QFont::Weight weight = QFont::Normal;
    switch (style) {
    case KavroTextStyle::largeTitle: size = body * 2.3; break;
    case KavroTextStyle::title: size = body * 1.75; break;
    case KavroTextStyle::title2: size = body * 1.45; break;
    case KavroTextStyle::title3: size = body * 1.25; break;
    case KavroTextStyle::headline: size = body * 1.1; weight = QFont::DemiBold; break;
    case KavroTextStyle::body: break;
    case KavroTextStyle::callout: size = body * 0.97; break;
    case KavroTextStyle::subheadline: size = body * 0.95; break;
    case KavroTextStyle::caption: size = body * 0.85; break;
    case KavroTextStyle::caption2: size = body * 0.78; break;
    }
    font.setPointSizeF(size);
    // bold overrides the weight the style picked, so a bold headline is Bold rather than DemiBold.
    font.setWeight(bold ? QFont::Bold : weight);
    return font;
}

namespace {

// A plain-text label whose lines break between words, and inside a word that
// is wider than the line (QLabel's word wrap never breaks a word, so one long
// name would set the width of its whole screen). Measures and draws the text
// itself with the same layout.
class NameLabel final : public QLabel {
public:
    using QLabel::QLabel;

    QSize sizeHint() const override
    {
        const QMargins margins = contentsMargins();
        // The natural width is the widest line laid out with no limit, capped at 80 average
        // characters so a long paragraph does not ask for a huge width.
        const int natural = std::min(int(std::ceil(layOut(kUnbounded, nullptr).width())),
                                     fontMetrics().averageCharWidth() * 80);
        const int width = std::max(natural, 1);
        // heightForWidth takes and returns outer sizes, so the margins are added to the width for
        // the call and removed from the result before grownBy adds them back.
        return QSize(width, heightForWidth(width + margins.left() + margins.right()) - margins.top() - margins.bottom())
            .grownBy(margins);
    }
    QSize minimumSizeHint() const override
    {
        // About four 'W' wide, or the preferred width when that is narrower, and one line tall;
        // narrower widths still lay out because any word can break.
        const int few = fontMetrics().horizontalAdvance(QLatin1Char('W')) * 4;
        return QSize(std::min(few, sizeHint().width()), fontMetrics().height()).grownBy(contentsMargins());
    }
    // Lets layouts ask heightForWidth, so the label grows taller as it is made narrower.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const QMargins margins = contentsMargins();
        // Clamped to at least 1 so margins wider than the widget never give a zero or negative
        // line width.
        const qreal inner = std::max(width - margins.left() - margins.right(), 1);
        return int(std::ceil(layOut(inner, nullptr).height())) + margins.top() + margins.bottom();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        QTextLayout layout;
        // Painting uses the same layOut as measuring, so the drawn lines match the size the hints
        // reported.
        layOut(area.width(), &layout);
        painter.setPen(palette().color(QPalette::WindowText));
        layout.draw(&painter, area.topLeft());
    }

private:
    // So wide that lines break only at the label's own line breaks.
    static constexpr qreal kUnbounded = 1.0e6;

    // Lays the text out `width` wide into `layout` (or a scratch one) and
    // gives the size it takes.
    QSizeF layOut(qreal width, QTextLayout* layout) const
    {
        QTextLayout scratch;
        QTextLayout& target = layout ? *layout : scratch;
        QString text = this->text();
        // QTextLayout breaks lines at QChar::LineSeparator, so each '\n' is turned into one to
        // keep the text's own line breaks.
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        target.setText(text);
        target.setFont(font());
        QTextOption option(alignment());
        // Breaks between words where it can and inside a word only when that word alone is wider
        // than the line.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        target.setTextOption(option);
        qreal height = 0;
        qreal widest = 0;
        target.beginLayout();
        // Lines are stacked top to bottom: height sums the line heights, and widest tracks the
        // widest text actually set.
        for (QTextLine line = target.createLine(); line.isValid(); line = target.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height));
            height += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        target.endLayout();
        // Empty text still reports one line of the font's height, so an empty label keeps its
        // height.
        return {widest, std::max(height, qreal(fontMetrics().height()))};
    }
};

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

// What text lies on: the canvas (its plain base and its corners at their most
// tinted) and a glass card over each.
QList<QColor> textBackgrounds(const KavroAppearanceState& environment, const QPalette& palette)
{
    const CanvasLook look = canvasLook(environment, palette);
    QList<QColor> canvas{look.base};
    if (look.gradients) {
        // Two layers of opacity a and b stacked cover 1 - (1-a)(1-b) of the base; light cyan at
        // 0.06 and 0.14 gives 1 - 0.94 × 0.86 ≈ 0.19, the corner where the linear and radial
        // gradients overlap.
        const double cyan = 1 - (1 - look.linearCyanOpacity) * (1 - look.topRadialCyanOpacity);
        const double indigo = 1 - (1 - look.linearIndigoOpacity) * (1 - look.bottomRadialIndigoOpacity);
        canvas.append(compositeOver(withOpacity(colors::cyan(environment.colorScheme), cyan), look.base));
        canvas.append(compositeOver(withOpacity(colors::indigo(environment.colorScheme), indigo), look.base));
    }
    const GlassSurfaceLook glass = glassSurfaceLook(std::nullopt, environment, palette);
    QList<QColor> all = canvas;
    // Each canvas colour gets a card over it, material then fill in drawing order, so there are
    // six backgrounds with gradients and two without.
    for (const QColor& below : canvas) {
        QColor card = below;
        if (glass.material)
            card = compositeOver(*glass.material, card);
        if (glass.fill)
            card = compositeOver(*glass.fill, card);
        all.append(card);
    }
    return all;
}

double linear(double channel)
{
    // Converts an sRGB channel in 0…1 to linear light, with the straight segment below 0.04045.
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double relativeLuminance(const QColor& color)
{
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) + 0.0722 * linear(color.blueF());
}

void styleLabel(QLabel* label, KavroTextStyle style, KavroTextTone tone, bool bold)
{
    // Plain text, so text from outside is never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(kavroFont(style, label->font(), bold));
    // The chosen colour is also stored in the "kavroToneColor" property; the later check uses it
    // to tell the tone's colour apart from one the owner set.
    const auto recolour = [label, tone](const QPalette& base) {
        QPalette palette = label->palette();
        const QColor color = kavroToneColor(tone, base, KavroAppearance::shared().state());
        palette.setColor(QPalette::WindowText, color);
        label->setPalette(palette);
        label->setProperty("kavroToneColor", color);
    };
    recolour(label->palette());
    // A change of the appearance recolours the label, unless its owner has
    // since given it a colour of its own.
    QObject::connect(&KavroAppearance::shared(), &KavroAppearance::changed, label, [label, recolour] {
        if (label->palette().color(QPalette::WindowText) == label->property("kavroToneColor").value<QColor>())
            recolour(QApplication::palette());
    });
}

} // namespace

double kavroContrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // Black against white gives (1 + 0.05) / (0 + 0.05) = 21; a colour against itself gives 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor kavroToneColor(KavroTextTone tone, const QPalette& palette, const KavroAppearanceState& environment)
{
    const QColor text = palette.color(QPalette::WindowText);
    double fade = 0; // how far toward the window colour, where contrast allows
    double required = 1;
    switch (tone) {
    case KavroTextTone::primary:
        return text;
    case KavroTextTone::error:
        return colors::red(environment.colorScheme);
    case KavroTextTone::secondary:
        fade = 0.32;
        required = environment.increasedContrast ? 7.0 : 4.5;
        break;
    case KavroTextTone::tertiary:
        fade = 0.55;
        required = environment.increasedContrast ? 4.5 : 3.0;
        break;
    }
    const QColor window = palette.color(QPalette::Window);
    const QList<QColor> backgrounds = textBackgrounds(environment, palette);
    // Tries the tone's fade first, then steps down by 0.01 (secondary tries 0.32, 0.31, …) until
    // every background passes; a lower fade sits closer to the text and has more contrast.
    for (; fade > 0; fade -= 0.01) {
        // An opaque mix: fade 0.32 is 32 percent window colour over 68 percent text colour.
        const QColor color = compositeOver(withOpacity(window, fade), text);
        const bool readable = std::all_of(backgrounds.begin(), backgrounds.end(), [&](const QColor& background) {
            // A little over, so that rounding on the screen never takes it under.
            return kavroContrastRatio(color, background) >= required + 0.1;
        });
        if (readable)
            return color;
    }
    // When no fade passes, the text colour itself is used, unfaded.
    return text;
}

QString kavroOneLine(QString text)
{
    // Other_Control covers tabs, newlines and carriage returns; each such character becomes one
    // space, so the length stays the same.
    for (QChar& c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            c = QLatin1Char(' ');
    }
    return text;
}

QLabel* kavroNameLabel(const QString& text, KavroTextStyle style, KavroTextTone tone, QWidget* parent)
{
    auto* label = new NameLabel(text, parent);
    styleLabel(label, style, tone, false);
    return label;
}

QLabel* kavroLabel(const QString& text, KavroTextStyle style, KavroTextTone tone, bool bold, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    styleLabel(label, style, tone, bold);
    return label;
}

} // namespace kavro
