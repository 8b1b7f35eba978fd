#include "style/KavroTextStyles.h"

#include "style/KavroStyles.h"

#include <QtGui/QPalette>
#include <QtGui/QPainter>
#include <QtGui/QTextLayout>
#include <QtWidgets/QLabel>

#include <algorithm>
#include <cmath>

namespace kavro {

QFont kavroFont(KavroTextStyle style, const QFont& base, bool bold)
{
    QFont font = base;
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
    case KavroTextStyle::subheadline: size = body * 0.95; break;
    case KavroTextStyle::caption: size = body * 0.85; break;
    }
    font.setPointSizeF(size);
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
        const int natural = std::min(int(std::ceil(layOut(kUnbounded, nullptr).width())),
                                     fontMetrics().averageCharWidth() * 80);
        const int width = std::max(natural, 1);
        return QSize(width, heightForWidth(width + margins.left() + margins.right()) - margins.top() - margins.bottom())
            .grownBy(margins);
    }
    QSize minimumSizeHint() const override
    {
        const int few = fontMetrics().horizontalAdvance(QLatin1Char('W')) * 4;
        return QSize(std::min(few, sizeHint().width()), fontMetrics().height()).grownBy(contentsMargins());
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        const QMargins margins = contentsMargins();
        const qreal inner = std::max(width - margins.left() - margins.right(), 1);
        return int(std::ceil(layOut(inner, nullptr).height())) + margins.top() + margins.bottom();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        QTextLayout layout;
        layOut(area.width(), &layout);
        painter.setPen(palette().color(QPalette::WindowText));
        layout.draw(&painter, area.topLeft());
    }

private:
    static constexpr qreal kUnbounded = 1.0e6;

    // Lays the text out `width` wide into `layout` (or a scratch one) and
    // gives the size it takes.
    QSizeF layOut(qreal width, QTextLayout* layout) const
    {
        QTextLayout scratch;
        QTextLayout& target = layout ? *layout : scratch;
        QString text = this->text();
        text.replace(QLatin1Char('\n'), QChar::LineSeparator);
        target.setText(text);
        target.setFont(font());
        QTextOption option(alignment());
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        target.setTextOption(option);
        qreal height = 0;
        qreal widest = 0;
        target.beginLayout();
        for (QTextLine line = target.createLine(); line.isValid(); line = target.createLine()) {
            line.setLineWidth(width);
            line.setPosition(QPointF(0, height));
            height += line.height();
            widest = std::max(widest, line.naturalTextWidth());
        }
        target.endLayout();
        return {widest, std::max(height, qreal(fontMetrics().height()))};
    }
};

void styleLabel(QLabel* label, KavroTextStyle style, KavroTextTone tone, bool bold)
{
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(kavroFont(style, label->font(), bold));
    QPalette palette = label->palette();
    const QColor text_ = palette.color(QPalette::WindowText);
    QColor color = text_;
    if (tone == KavroTextTone::secondary)
        color.setAlphaF(0.68f);
    else if (tone == KavroTextTone::tertiary)
        color.setAlphaF(0.45f);
    else if (tone == KavroTextTone::error)
        color = colors::red(KavroAppearance::shared().colorScheme());
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

} // namespace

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
