#pragma once

// The account service as its own process and one computer's real account
// client pointed at it, shared by the service's tests.

#include "account/KavroBrowserSignIn.h"
#include "account/KavroScriptLibrary.h"
#include "account/VrelV2Account.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AccountServiceProcess.h"
#include "testing/AsyncTest.h"

#include <memory>

namespace kavro::testing {

// Sets an environment variable for the life of the object, then restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name)
        , m_saved(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_saved;
    bool m_wasSet;
};

// kavro-account-service with its own XDG_DATA_HOME.
struct ServiceProcess : AccountServiceProcess {
    explicit ServiceProcess(const QString& dataHome, const Placement& placement = {},
                            const QStringList& arguments = {})
        : AccountServiceProcess(QStringLiteral(KAVRO_ACCOUNT_SERVICE_BINARY), dataHome, placement, arguments)
    {
    }
};

// One computer's account client pointed at the service through the settings
// the application reads: the base address, the authority file, the issuer key
// and the sign-in host.
struct Client {
    Client(const ServiceProcess& service, InMemorySecretStore& secrets, InMemorySettingsStore& settings,
           const Clock& clock)
    {
        const ScopedVariable url("KAVRO_VREL_API_URL", service.baseURL.toString().toUtf8());
        const ScopedVariable ca(VrelV2Account::kCaFileEnvironmentVariable, service.caPath.toUtf8());
        const ScopedVariable issuer(VrelV2DeviceTrust::kIssuerKeyEnvironmentVariable, service.issuerKeyText);
        account = std::make_unique<VrelV2Account>(secrets, settings, clock);
        library = std::make_unique<KavroScriptLibrary>(*account, settings);
    }
    std::unique_ptr<VrelV2Account> account;
    std::unique_ptr<KavroScriptLibrary> library;
};

// Signs `account` in as `name` through the service's page in a browser
// (typing the code `pairingCode` gives too, when set). "<no error>", or the error's
// sentence and the pages received; `pages` and `statuses` get the pages and
// their statuses. The browser step gives up after `timeLimit` seconds (a page
// that refused never calls back).
inline QString signInThroughPage(const ServiceProcess& service, VrelV2Account& account, const QString& name,
                                 const Clock& clock, QStringList* pages = nullptr,
                                 std::function<QString()> pairingCode = {},
                                 double timeLimit = KavroWebAuthentication::kTimeLimit,
                                 QList<int>* statuses = nullptr)
{
    const ScopedVariable host(KavroBrowserSignIn::kLaunchHostEnvironmentVariable, service.signInHost.toUtf8());
    ServicePageBrowser browser(service.caPath, name);
    browser.pairingCode = std::move(pairingCode);
    KavroWebAuthentication web([&](const QUrl& url) { return browser.open(url); }, [] { return true; }, clock,
                               timeLimit);
    browser.deliver = [&](const QString& url) { web.deliverCallback(url); };
    QString outcome = QStringLiteral("<no error>");
    try {
        runTask(account.signInWithBrowser(QStringLiteral("Studio computer"),
                                          [&](QUrl url, double deadline) {
                                              return web.authenticate(std::move(url), deadline, {});
                                          }),
                std::chrono::milliseconds(static_cast<qint64>(timeLimit * 1000) + 30'000));
    } catch (const Error& error) {
        outcome = error.message() + QStringLiteral(" | ") + browser.pages.join(QStringLiteral(" | "));
    }
    if (pages)
        *pages += browser.pages;
    if (statuses)
        *statuses += browser.statuses;
    return outcome;
}

} // namespace kavro::testing
