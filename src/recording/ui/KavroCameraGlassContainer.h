#pragma once

#include "style/KavroGlassGroup.h"

namespace kavro {

// Groups the glass panels over a camera preview, 8 points apart.
class KavroCameraGlassContainer : public KavroGlassGroup {
    Q_OBJECT
public:
    static constexpr qreal panelSpacing = 8;

    explicit KavroCameraGlassContainer(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);
};

} // namespace kavro
