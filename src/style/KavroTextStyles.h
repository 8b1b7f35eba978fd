#pragma once

#include <QtGui/QFont>
#include <QtWidgets/QLabel>

namespace kavro {

// The text styles the screens use, scaled from the application font.
enum class KavroTextStyle { largeTitle, title, title2, title3, headline, body, callout, subheadline, caption, caption2 };

QFont kavroFont(KavroTextStyle style, const QFont& base, bool bold = false);

// `error` is the system red of the current scheme.
enum class KavroTextTone { primary, secondary, tertiary, error };

struct KavroAppearanceState;

// The opaque colour of text in `tone` for a palette and appearance. Secondary
// and tertiary text are the palette's text faded toward its window colour,
// but never so far that they fall below their contrast against the canvas and
// the glass cards at their most tinted: secondary 4.5:1, tertiary 3:1; with
// increased contrast 7:1 and 4.5:1.
QColor kavroToneColor(KavroTextTone tone, const QPalette& palette, const KavroAppearanceState& environment);

// The contrast ratio of two opaque colours (1 to 21).
double kavroContrastRatio(const QColor& a, const QColor& b);

// A plain-text label (outside text is never read as markup) in a style and
// tone. Its colour follows the shared appearance (increased contrast, scheme)
// unless its owner gave it another one.
QLabel* kavroLabel(const QString& text, KavroTextStyle style, KavroTextTone tone = KavroTextTone::primary,
                   bool bold = false, QWidget* parent = nullptr);

// The same for names that come from outside (device names, platforms): a word
// longer than the line breaks where it must, so a long name never makes its
// screen wider than the window.
QLabel* kavroNameLabel(const QString& text, KavroTextStyle style, KavroTextTone tone = KavroTextTone::primary,
                       QWidget* parent = nullptr);

// The text with line and paragraph breaks, tabs and other control characters
// as one space each: a name from outside (a folder on the user's disk) stays
// on its line.
QString kavroOneLine(QString text);

} // namespace kavro
