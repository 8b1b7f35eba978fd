// Finding a transcript saved earlier, without transcribing.
#include "transcription/KavroRecordingTranscriber.h"

#include "base/UuidText.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <cmath>

namespace kavro::KavroRecordingTranscriber {

namespace {

inline const QString transcriptionFolderName = QStringLiteral("Transcription");

// Example: "/a/b" gives "/a", while "/a" and "a" both give "/".
QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// The whole string when it holds no slash; empty when it ends in one.
QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

// `path` (absolute, clean) with every symbolic link resolved; the part below
// the deepest existing folder is kept as written.
QString resolved(const QString& path)
{
    // A path that does not exist has no canonical form, so its parent is resolved instead and the
    // name added back. A missing "/r/p/Transcription" under an existing "/r/p" becomes the
    // canonical "/r/p" plus "/Transcription". The parent "/" adds no second slash.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    if (path == u'/' || path.isEmpty())
        return path;
    const QString parent = resolved(parentOf(path));
    return (parent == u'/' ? QString() : parent) + u'/' + lastComponent(path);
}

bool isUsablePath(const QString& path)
{
    return !path.isEmpty() && QDir::isAbsolutePath(path);
}

// A project folder named by a UUID in its 36-character form.
bool isProjectFolderName(const QString& name)
{
    return name.size() == 36 && isUuidText(name);
}

} // namespace

std::optional<QList<PhoneAutoEditWord>> savedTranscript(const QString& source, const QString& cacheDirectory,
                                                        double duration, const QStringList& candidateFolders,
                                                        const std::optional<QString>& expectedSHA256,
                                                        const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    if (!std::isfinite(duration) || duration <= 0 || !isUsablePath(source) || !isUsablePath(cacheDirectory))
        throw Failure(Failure::Kind::invalidSource);

    const QString standardSource = QDir::cleanPath(source);
    // The expected layout is root/project/original; the root is taken from the source as written
    // and resolved separately.
    const QString unresolvedRoot = parentOf(parentOf(standardSource));
    const QString root = resolved(unresolvedRoot);
    const QString projectFolder = parentOf(resolved(standardSource));
    const QString cacheFolder = resolved(QDir::cleanPath(cacheDirectory));
    // Example: source "/R/P/a.mov" needs the cache folder "/R/P/Transcription". The resolved
    // parent of P must be the resolved R, and resolving R must not change its name.
    if (parentOf(projectFolder) != root || lastComponent(unresolvedRoot) != lastComponent(root)
        || lastComponent(cacheFolder) != transcriptionFolderName || parentOf(cacheFolder) != projectFolder)
        throw Failure(Failure::Kind::invalidSource);

    QStringList searchList{cacheFolder};
    QSet<QString> seen{cacheFolder};
    // Other projects are searched only when this project's own folder is UUID-named.
    if (isProjectFolderName(lastComponent(projectFolder))) {
        for (const QString& candidate : candidateFolders) {
            cancellation.throwIfCancelled();
            if (!isUsablePath(candidate))
                continue;
            const QString folder = resolved(QDir::cleanPath(candidate));
            const QString project = parentOf(folder);
            // A candidate counts only as the Transcription folder of a UUID-named project directly
            // under the same root. Repeats, including the project's own folder, are skipped, and
            // the caller's order is kept.
            if (lastComponent(folder) != transcriptionFolderName || !isProjectFolderName(lastComponent(project))
                || parentOf(project) != root || seen.contains(folder))
                continue;
            seen.insert(folder);
            searchList.append(folder);
        }
    }

    // Hashed once after the list is built and before any cache file is read.
    const Identity original = identity(standardSource, cancellation);
    if (expectedSHA256 && *expectedSHA256 != original.sha256)
        throw Failure(Failure::Kind::sourceChanged);

    for (const QString& folder : searchList) {
        cancellation.throwIfCancelled();
        // A cache file that is a link to somewhere else is never read.
        if (parentOf(resolved(cacheURL(folder, original.sha256))) != folder)
            continue;
        const auto words = loadCache(folder, original.sha256, original.byteCount, duration, cancellation);
        if (!words)
            continue;
        // Each hit is confirmed by hashing again, and the first confirmed folder wins, so the
        // project's own folder is preferred.
        if (identity(standardSource, cancellation) != original)
            throw Failure(Failure::Kind::sourceChanged);
        cancellation.throwIfCancelled();
        return words;
    }
    cancellation.throwIfCancelled();
    return std::nullopt;
}

} // namespace kavro::KavroRecordingTranscriber
