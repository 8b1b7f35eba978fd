/*
 * Adds a visible border to buttons that have none while increased contrast is on. Each override
 * lets the base proxy style draw the control first, then strokes a rounded outline over it through
 * drawBorder. This happens only for auto-raise tool buttons or flat push buttons, and only while
 * the shared appearance reports increased contrast. The flag is read at paint time, so the style
 * keeps no state of its own.
 */
#include "style/KavroButtonStyle.h"

#include "style/KavroAppearance.h"

#include <QtGui/QPainter>
#include <QtWidgets/QStyleOption>

namespace kavro {

namespace {

void drawBorder(QPainter* painter, const QRect& rect, const QPalette& palette)
{
    // save/restore keeps the antialiasing, pen and brush changes from leaking into the rest of the
    // control's painting.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(KavroButtonStyle::borderColor(palette), 1));
    painter->setBrush(Qt::NoBrush);
    // The half-pixel inset centres the 1-pixel pen on pixel centres, so the whole line stays
    // inside rect; a rect spanning x 0 to 40 is stroked from 0.5 to 39.5.
    painter->drawRoundedRect(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter->restore();
}

} // namespace

QColor KavroButtonStyle::borderColor(const QPalette& palette)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(0.7f);
    return color;
}

void KavroButtonStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                          QPainter* painter, const QWidget* widget) const
{
    // The base control is drawn first, so the border lands on top of it rather than under its
    // panel.
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ToolButton && (option->state & State_AutoRaise)
        && KavroAppearance::shared().increasedContrast())
        drawBorder(painter, option->rect, option->palette);
}

void KavroButtonStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const
{
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element != CE_PushButton || !KavroAppearance::shared().increasedContrast())
        return;
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (button && (button->features & QStyleOptionButton::Flat))
        drawBorder(painter, option->rect, option->palette);
}

} // namespace kavro
