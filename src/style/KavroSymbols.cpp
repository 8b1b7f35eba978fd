/*
 * Finds monochrome SVG symbols by name in the resource folder ":/kavro/symbols", lists the names
 * there, and renders a symbol as a pixmap tinted in one colour or as an icon holding several
 * sizes. Each drawing entry checks the name through hasKavroSymbol first, so a bad name returns an
 * empty result before any file is opened.
 */
#include "style/KavroSymbols.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

namespace kavro {

Q_LOGGING_CATEGORY(kavroSymbolsLog, "kavro.symbols")

namespace {
// A screen that asks for a symbol the set lacks shows no icon: say so.
bool knownOrWarn(const QString& name)
{
    if (hasKavroSymbol(name))
        return true;
    qCWarning(kavroSymbolsLog, "no symbol named \"%s\"", qUtf8Printable(name));
    return false;
}

QString symbolPath(const QString& name)
{
    return QStringLiteral(":/kavro/symbols/%1.svg").arg(name);
}
} // namespace

bool hasKavroSymbol(const QString& name)
{
    // Refusing any '/' means a name such as "../plus" or "plus/x" cannot name a file outside the
    // symbol folder.
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && QFile::exists(symbolPath(name));
}

QStringList kavroSymbolNames()
{
    QStringList names;
    const QStringList files = QDir(QStringLiteral(":/kavro/symbols")).entryList({QStringLiteral("*.svg")}, QDir::Files);
    for (const QString& file : files)
        names << file.chopped(4);
    return names;
}

QPixmap kavroSymbolPixmap(const QString& name, const QSize& size, const QColor& color, qreal devicePixelRatio)
{
    if (!knownOrWarn(name) || size.isEmpty())
        return {};
    QSvgRenderer renderer(symbolPath(name));
    if (!renderer.isValid())
        return {};
    // The backing store is in device pixels (24×24 at ratio 2 is 48×48), while setDevicePixelRatio
    // lets drawing and layout keep working in the 24×24 logical size.
    QPixmap pixmap(size * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    // The drawings are black on transparent (white marks cut-outs); tint the
    // dark parts and keep the cut-outs transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn keeps each pixel's alpha from the drawing and replaces its colour, so antialiased
    // edges stay partly transparent in the new colour.
    painter.fillRect(QRectF(QPointF(0, 0), QSizeF(size)), color);
    return pixmap;
}

QIcon kavroSymbol(const QString& name, const QColor& color)
{
    if (!knownOrWarn(name))
        return {};
    QIcon icon;
    // Each pixmap is made at ratio 1, and QIcon chooses among these sizes when it is asked for
    // one.
    for (int side : {16, 20, 24, 32, 48})
        icon.addPixmap(kavroSymbolPixmap(name, QSize(side, side), color));
    return icon;
}

} // namespace kavro
