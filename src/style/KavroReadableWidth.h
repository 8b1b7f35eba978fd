#pragma once

#include <QtWidgets/QWidget>

namespace kavro {

// The readable column of the screens: `content` limited to `maximum` points
// wide and centred in a wrapper that takes the full offered width. A window
// narrower than the limit gets the content at its full width. The wrapper
// takes ownership of the content and replaces it in the caller's layout.
// Every screen passes 720.
QWidget* readableWidth(QWidget* content, int maximum);

} // namespace kavro
