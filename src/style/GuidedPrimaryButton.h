#pragma once

#include "style/KavroGlassSurface.h"

#include <QtWidgets/QAbstractButton>

#include <optional>

namespace kavro {

// The label of a primary button: an optional symbol, then the title, which
// wraps onto centred lines instead of being cut.
struct GuidedButtonLabel {
    QString title;
    std::optional<QString> symbol;
};

// The look of the one prominent button of a screen.
struct GuidedPrimaryButtonStyle {
    QColor tint;

    static constexpr int horizontalPadding = 18;
    static constexpr int verticalPadding = 14;
    static constexpr int minimumHeight = 52;
    static constexpr qreal cornerRadius = 18;
    static constexpr qreal pressedOpacity = 0.78;
    static constexpr int symbolSpacing = 8;
    static constexpr int symbolSize = 18;

    // The tint of the surface: the style's tint when enabled, none otherwise.
    std::optional<QColor> surfaceTint(bool enabled) const;
    // Black on the tint when enabled, the palette's secondary text otherwise.
    QColor foreground(bool enabled, const QPalette& palette) const;
    qreal opacity(bool pressed) const { return pressed ? pressedOpacity : 1.0; }
};

// A button drawn with GuidedPrimaryButtonStyle and a GuidedButtonLabel. It
// takes all the width it is given and grows taller when its title wraps.
// It takes the keyboard focus (drawn as a ring around it); Space, Return and
// Enter press it.
class GuidedPrimaryButton : public QAbstractButton {
    Q_OBJECT
public:
    GuidedPrimaryButton(GuidedButtonLabel label, GuidedPrimaryButtonStyle style, QWidget* parent = nullptr);

    const GuidedButtonLabel& label() const { return m_label; }
    void setLabel(GuidedButtonLabel label);
    const GuidedPrimaryButtonStyle& buttonStyle() const { return m_style; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont headlineFont() const;
    QRectF surfaceRect() const;
    int textWidthFor(int width) const;

    GuidedButtonLabel m_label;
    GuidedPrimaryButtonStyle m_style;
};

} // namespace kavro
