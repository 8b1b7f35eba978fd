#pragma once

#include <QtCore/QString>

namespace kavro {

// The user's standard folders. Each is the platform's own folder; callers add
// their path below it, which begins with "KavroVrel/" ("KavroVrel/Camera/…"),
// so the application's name is never doubled.
enum class StandardFolder {
    documents,          // the user's documents folder
    applicationSupport, // application data: $XDG_DATA_HOME (~/.local/share)
    caches,             // $XDG_CACHE_HOME (~/.cache)
    videos,             // the user's videos folder, where exported movies go
};

// The folder's absolute path (not created here).
QString standardFolder(StandardFolder folder);

// `relativePath` below the folder, cleaned ("KavroVrel/Camera/<digest>").
// `relativePath` must be relative and must not climb out with "..": such a
// path gives an empty string, which no caller can mistake for a folder.
QString standardPath(StandardFolder folder, const QString& relativePath);

} // namespace kavro
