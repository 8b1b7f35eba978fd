#pragma once

#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>
#include <QtCore/QLoggingCategory>
#include <QtCore/QStringList>

namespace kavro {

// The application's own symbol set, named like the symbols the screens ask
// for ("video.badge.plus", "chevron.right" …). Unknown names give a null icon
// and a warning in the "kavro.symbols" category.
Q_DECLARE_LOGGING_CATEGORY(kavroSymbolsLog)

bool hasKavroSymbol(const QString& name);
QStringList kavroSymbolNames();

// The symbol drawn in one colour at `size` logical pixels.
QPixmap kavroSymbolPixmap(const QString& name, const QSize& size, const QColor& color, qreal devicePixelRatio = 1.0);
QIcon kavroSymbol(const QString& name, const QColor& color);

} // namespace kavro
