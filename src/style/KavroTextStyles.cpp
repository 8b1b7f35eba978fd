#include "style/KavroTextStyles.h"

#include "style/KavroStyles.h"

#include <QtGui/QPalette>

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

QLabel* kavroLabel(const QString& text, KavroTextStyle style, KavroTextTone tone, bool bold, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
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
    return label;
}

} // namespace kavro
