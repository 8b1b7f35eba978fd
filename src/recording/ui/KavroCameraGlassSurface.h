#pragma once

#include "style/KavroGlassSurface.h"

namespace kavro {

// The glass of the panels floating over a camera preview: the application's
// glass surface with the given corner radius, no tint and the interactive
// look (it brightens under the pointer). `content`, when given, fills it.
class KavroCameraGlassSurface : public KavroGlassSurface {
    Q_OBJECT
public:
    explicit KavroCameraGlassSurface(qreal cornerRadius, QWidget* content = nullptr, QWidget* parent = nullptr);
};

} // namespace kavro
