#pragma once

#include "style/KavroGlassSurface.h"

namespace kavro {

// The glass of the panels floating over a camera preview: the application's
// glass surface with the given corner radius, no tint and the interactive
// look (it brightens under the pointer). `content`, when given, fills it.
// Over a camera picture the panels are always drawn in the dark scheme, with
// the appearance's accessibility choices.
class KavroCameraGlassSurface : public KavroGlassSurface {
    Q_OBJECT
public:
    explicit KavroCameraGlassSurface(qreal cornerRadius, QWidget* content = nullptr, QWidget* parent = nullptr);

protected:
    KavroAppearanceState environment() const override;
};

} // namespace kavro
