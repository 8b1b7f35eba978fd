#pragma once

#include <QtGui/QFont>
#include <QtWidgets/QLabel>

namespace kavro {

// The text styles the screens use, scaled from the application font.
enum class KavroTextStyle { largeTitle, title, title2, title3, headline, body, subheadline, caption };

QFont kavroFont(KavroTextStyle style, const QFont& base, bool bold = false);

// `error` is the system red of the current scheme.
enum class KavroTextTone { primary, secondary, tertiary, error };

// A plain-text label (outside text is never read as markup) in a style and tone.
QLabel* kavroLabel(const QString& text, KavroTextStyle style, KavroTextTone tone = KavroTextTone::primary,
                   bool bold = false, QWidget* parent = nullptr);

// The same for names that come from outside (device names, platforms): a word
// longer than the line breaks where it must, so a long name never makes its
// screen wider than the window.
QLabel* kavroNameLabel(const QString& text, KavroTextStyle style, KavroTextTone tone = KavroTextTone::primary,
                       QWidget* parent = nullptr);

} // namespace kavro
