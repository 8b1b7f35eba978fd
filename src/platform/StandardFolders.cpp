/*
 * Maps each standard folder to Qt's writable location for it, and builds paths below those
 * folders. standardPath refuses three cases by returning an empty string: an absolute path, a
 * relative path that climbs above its folder, and a folder whose location is unknown.
 */
#include "platform/StandardFolders.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>

namespace kavro {

QString standardFolder(StandardFolder folder)
{
    switch (folder) {
    case StandardFolder::documents:
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    case StandardFolder::applicationSupport:
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    case StandardFolder::caches:
        return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    case StandardFolder::videos:
        return QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    }
    // Reached only for a value outside the enumerators; the empty string then makes standardPath
    // give an empty string as well.
    return {};
}

QString standardPath(StandardFolder folder, const QString& relativePath)
{
    if (QDir::isAbsolutePath(relativePath))
        return {};
    const QString cleaned = QDir::cleanPath(relativePath);
    // Checked after cleaning, so "a/../../b" becomes "../b" and is refused, while "a/../b" becomes
    // "b" and stays inside the folder.
    if (cleaned == QLatin1String("..") || cleaned.startsWith(QLatin1String("../")))
        return {};
    const QString base = standardFolder(folder);
    if (base.isEmpty())
        return {};
    // An empty or "." path names the folder itself.
    if (cleaned.isEmpty() || cleaned == QLatin1String("."))
        return base;
    return QDir::cleanPath(base + u'/' + cleaned);
}

} // namespace kavro
