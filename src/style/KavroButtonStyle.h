#pragma once

#include <QtWidgets/QProxyStyle>

namespace kavro {

// The application's widget style: the desktop's style, with one addition.
// While the appearance asks for increased contrast, buttons drawn without a
// border of their own (tool buttons that only show on hover, flat push
// buttons) get a visible one, so every button reads as a button.
class KavroButtonStyle : public QProxyStyle {
    Q_OBJECT
public:
    using QProxyStyle::QProxyStyle;

    // The border's colour on `palette` (the text colour, partly faded).
    static QColor borderColor(const QPalette& palette);

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget = nullptr) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

} // namespace kavro
