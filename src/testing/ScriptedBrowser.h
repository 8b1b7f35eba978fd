#pragma once

#include "testing/FakeAccountService.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <optional>

namespace kavro::testing {

// The user's browser for sign-in tests: opens a launch address of the fake
// account service, "signs the user in" there, and produces the callback
// address the service's page redirects to. Its open() is the opener of
// KavroWebAuthentication.
//
// What happens after opening is scripted: the callback is handed to
// `deliver` after `delayMs` (or not at all when `respond` is false), and
// `rewrite` can turn it into a wrong one first.
class ScriptedBrowser {
public:
    explicit ScriptedBrowser(FakeAccountService& service)
        : m_service(service)
    {
    }

    // The opener: false when `refuseToOpen` is set.
    bool open(const QUrl& url);
    std::function<bool(const QUrl&)> opener()
    {
        return [this](const QUrl& url) { return open(url); };
    }

    // The callback address the service's page would redirect to for the
    // attempt of `launchURL`: "kavrovrel-auth://complete?attempt=…&return=…".
    // Nothing when the attempt is unknown or no longer open.
    std::optional<QString> callbackFor(const QUrl& launchURL) const;

    // Receives the callback address (KavroWebAuthentication::deliverCallback,
    // or a process handing it over).
    std::function<void(const QString&)> deliver;
    // Changes the callback before it is delivered (a wrong one on request).
    std::function<QString(const QString&)> rewrite;
    // Runs when a page was opened, before the callback is delivered.
    std::function<void(const QUrl&)> onOpen;
    bool respond = true;
    bool refuseToOpen = false;
    int delayMs = 0;

    QList<QUrl> opened;

private:
    FakeAccountService& m_service;
};

} // namespace kavro::testing
