#include "protocol/FileURL.h"

#include <QtCore/QUrl>

namespace kavro {

QString fileURLText(const QString& absolutePath)
{
    return QString::fromUtf8(QUrl::fromLocalFile(absolutePath).toEncoded());
}

std::optional<QString> pathFromFileURLText(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile())
        return std::nullopt;
    // A file on another host has no path here.
    if (!url.host().isEmpty() && url.host() != QLatin1String("localhost"))
        return std::nullopt;
    const QString path = url.toLocalFile();
    if (!path.startsWith(QLatin1Char('/')))
        return std::nullopt;
    return path;
}

} // namespace kavro
