#pragma once

#include <QtCore/QString>

#include <optional>

namespace kavro {

// File locations are held as absolute paths and coded as the absolute text
// of a file URL ("file:///path/with%20escapes").
QString fileURLText(const QString& absolutePath);
// Nothing for text that is not a well-formed file URL with an absolute path.
std::optional<QString> pathFromFileURLText(const QString& text);

} // namespace kavro
