#include "testing/ScriptedBrowser.h"

#include <QtCore/QTimer>
#include <QtCore/QUrlQuery>

namespace kavro::testing {

bool ScriptedBrowser::open(const QUrl& url)
{
    if (refuseToOpen)
        return false;
    opened.append(url);
    if (onOpen)
        onOpen(url);
    if (!respond)
        return true; // the user never finishes in the browser
    std::optional<QString> callback = callbackFor(url);
    if (!callback)
        return true;
    if (rewrite)
        callback = rewrite(*callback);
    // The page loads and redirects after the opener returned, as a real browser does.
    QTimer::singleShot(delayMs, [deliverTo = deliver, address = *callback] {
        if (deliverTo)
            deliverTo(address);
    });
    return true;
}

std::optional<QString> ScriptedBrowser::callbackFor(const QUrl& launchURL) const
{
    const QString attemptID = QUrlQuery(launchURL).queryItemValue(QStringLiteral("attempt"), QUrl::FullyDecoded);
    const std::optional<QString> returnNonce = m_service.completeWebSignIn(attemptID);
    if (!returnNonce)
        return std::nullopt;
    return QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2").arg(attemptID, *returnNonce);
}

} // namespace kavro::testing
