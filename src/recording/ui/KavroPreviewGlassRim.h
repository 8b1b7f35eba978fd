#pragma once

#include "style/KavroAppearance.h"

#include <QtGui/QColor>
#include <QtGui/QPalette>
#include <QtWidgets/QWidget>

namespace kavro {

// The glass rim drawn over a camera preview (the preview itself is clipped to
// a rounded rectangle of radius 28 by whoever shows it). It follows the shared
// appearance and never takes a click: the controls under it stay usable.
class KavroPreviewGlassRim : public QWidget {
    Q_OBJECT
public:
    explicit KavroPreviewGlassRim(QWidget* parent = nullptr);

    // What fills the rim: with reduced transparency an opaque grey (white
    // level 0.65 with increased contrast, else 0.25); otherwise a thin
    // translucent material.
    static QColor fill(const KavroAppearanceState& environment, const QPalette& palette);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kavro
