#pragma once

#include "style/KavroStyles.h"

#include <QtWidgets/QWidget>

#include <optional>

namespace kavro {

// A card or panel on a glass-like surface that follows the appearance: solid
// with reduced transparency, translucent with a hairline border and a soft
// shadow otherwise. Content goes into its layout; the margins leave room for
// the shadow.
class KavroGlassSurface : public QWidget {
    Q_OBJECT
public:
    KavroGlassSurface(qreal cornerRadius, std::optional<QColor> tint = {}, bool interactive = false,
                      QWidget* parent = nullptr);

    qreal cornerRadius() const { return m_cornerRadius; }
    const std::optional<QColor>& tint() const { return m_tint; }
    void setTint(std::optional<QColor> tint);
    bool interactive() const { return m_interactive; }

    // The rectangle the surface's shape occupies inside the widget.
    QRectF shapeRect() const;
    GlassSurfaceLook look() const;

    static constexpr int shadowMarginSide = 6;
    static constexpr int shadowMarginTop = 4;
    static constexpr int shadowMarginBottom = 10;

protected:
    // The environment the surface is drawn for: the shared appearance, unless
    // a surface always shows one scheme.
    virtual KavroAppearanceState environment() const;

    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    qreal m_cornerRadius;
    std::optional<QColor> m_tint;
    bool m_interactive;
    bool m_hovered = false;
};

// Wraps `content` in a glass surface (the surface takes ownership) and returns
// the surface, which replaces the content in the caller's layout.
KavroGlassSurface* kavroGlassSurface(QWidget* content, qreal cornerRadius, std::optional<QColor> tint = {},
                                     bool interactive = false);

// The card look shared by the screens: 16 points of padding, the full
// available width, a glass surface of corner radius 18, no tint.
KavroGlassSurface* kavroGlassCard(QWidget* content);

// The disabled look of a card or a group whose labels keep their own colours:
// the whole widget drawn faded. Replaces no effect other than its own.
void kavroSetDimmed(QWidget* widget, bool dimmed);

} // namespace kavro
