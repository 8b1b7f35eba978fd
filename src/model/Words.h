#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace kavro {

// The words of a script: the maximal runs of characters that are not white
// space (QChar::isSpace, line breaks and other Unicode separators included).
// Empty pieces never appear, so the list's size is the script's word count.
// The teleprompter's speed and the script library's counts both use this.
QStringList splitIntoWords(const QString& text);

} // namespace kavro
