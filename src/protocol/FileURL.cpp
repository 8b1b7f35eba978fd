#include "protocol/FileURL.h"

#include <QtCore/QUrl>

namespace kavro {

namespace {

// POSIX reads a run of leading slashes as one; a URL cannot carry the run
// without it turning into a host name.
QString withSingleLeadingSlash(const QString& path)
{
    qsizetype slashes = 0;
    while (slashes < path.size() && path.at(slashes) == QLatin1Char('/'))
        ++slashes;
    return slashes > 1 ? path.mid(slashes - 1) : path;
}

} // namespace

QString fileURLText(const QString& absolutePath)
{
    QUrl url;
    url.setScheme(QStringLiteral("file"));
    url.setHost(QString());
    url.setPath(withSingleLeadingSlash(absolutePath), QUrl::DecodedMode);
    return QString::fromUtf8(url.toEncoded());
}

std::optional<QString> pathFromFileURLText(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return std::nullopt;
    // A file on another host has no path here.
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
        return std::nullopt;
    if (url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString path = url.path(QUrl::FullyDecoded);
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//")))
        return std::nullopt;
    return path;
}

} // namespace kavro
