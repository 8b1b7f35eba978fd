// The account service as its own process, started on port 0 with a fresh
// data folder, used by the real account client: browser sign-in through the
// service's page, scripts, a device credential checked by device trust, sign
// out, account deletion, and a restart that keeps the state.
#include "account/KavroBrowserSignIn.h"
#include "account/KavroScriptLibrary.h"
#include "account/VrelV2Account.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "base/Json.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrlQuery>
#include <QtCore/QUuid>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>

#include <algorithm>
#include <memory>
#include <vector>

namespace kavro::testing {
namespace {

// Sets an environment variable for the life of the object, then restores it.
class ScopedVariable {
public:
    // Both the old value and whether the variable was set at all are saved, because qgetenv reads
    // an unset variable and an empty one alike.
    ScopedVariable(const char* name, const QByteArray& value)
        : m_name(name)
        , m_saved(qgetenv(name))
        , m_wasSet(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    // Puts back the saved value, or removes the variable if it was unset before, so later tests
    // see the environment as it was.
    ~ScopedVariable()
    {
        if (m_wasSet)
            qputenv(m_name, m_saved);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, not a copy of the name, so the name must outlive this object.
    const char* m_name;
    QByteArray m_saved;
    bool m_wasSet;
};

// kavro-account-service with its own XDG_DATA_HOME.
class ServiceProcess {
public:
    // Starts the service binary and reads its standard output line by line. Each labelled line
    // gives the base address, sign-in host, authority file and issuer key path. Reading stops as
    // soon as the issuer path is known, so the other labelled lines must have been read by then.
    explicit ServiceProcess(const QString& dataHome)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Points the service's data at the test folder. A second process started on the same
        // folder therefore finds the same keys, database and sessions, which the restart checks
        // rely on.
        environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
        m_process.setProcessEnvironment(environment);
        // Error output goes straight to the test's output, while standard output stays readable
        // here for the labelled lines.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 0 lets the system choose a free port. The real port is known only from the
        // "Listening on" line.
        m_process.start(QStringLiteral(KAVRO_ACCOUNT_SERVICE_BINARY), {QStringLiteral("--port"), QStringLiteral("0")});
        EXPECT_TRUE(m_process.waitForStarted(10'000));
        while (m_issuerPath.isEmpty() && m_process.state() == QProcess::Running) {
            // Waits up to 20 seconds for each batch of output. If nothing comes or the process
            // stops, the loop ends and the expectations below report what is missing.
            if (!m_process.canReadLine() && !m_process.waitForReadyRead(20'000))
                break;
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                // Returns the rest of the line after the given label.
                const auto value = [&](const char* label) { return line.mid(qstrlen(label)); };
                if (line.startsWith(QLatin1String("Listening on ")))
                    baseURL = QUrl(value("Listening on "));
                else if (line.startsWith(QLatin1String("Sign-in host: ")))
                    signInHost = value("Sign-in host: ");
                else if (line.startsWith(QLatin1String("Certificate authority: ")))
                    caPath = value("Certificate authority: ");
                else if (line.startsWith(QLatin1String("Issuer public key: ")))
                    m_issuerPath = value("Issuer public key: ");
            }
        }
        // A port above zero confirms the service reported the port it actually bound, not the 0 it
        // was given.
        EXPECT_TRUE(baseURL.isValid() && baseURL.port() > 0) << baseURL.toString().toStdString();
        QFile issuer(m_issuerPath);
        EXPECT_TRUE(issuer.open(QIODevice::ReadOnly));
        // The key's text, trimmed, is what the clients receive through the issuer-key variable.
        issuerKeyText = issuer.readAll().trimmed();
    }
    // On Unix, terminate() sends SIGTERM, so a normal exit means the service handled the signal
    // and shut down on its own.
    ~ServiceProcess()
    {
        m_process.terminate();
        EXPECT_TRUE(m_process.waitForFinished(10'000));
        EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    }

    QUrl baseURL;
    QString signInHost;
    QString caPath;
    QByteArray issuerKeyText;

private:
    QProcess m_process;
    QString m_issuerPath;
};

// The user's browser on the service's own page: loads the launch address,
// fills in the name, presses Continue and follows the redirect to the
// callback address, as a browser does.
class PageBrowser {
public:
    // The TLS configuration trusts the service's own certificate authority, read from the file the
    // service reported.
    PageBrowser(const QString& caPath, QString name)
        : m_name(std::move(name))
    {
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setCaCertificates(QSslCertificate::fromPath(caPath));
    }

    // Only starts the GET and returns at once; everything else runs in the event loop. When the
    // page arrives, the form is posted, and a 303 reply's Location is handed to deliver.
    bool open(const QUrl& url)
    {
        QNetworkRequest get(url);
        get.setSslConfiguration(m_tls);
        QNetworkReply* page = m_network.get(get);
        QObject::connect(page, &QNetworkReply::finished, page, [this, page, url] {
            // Deletion is deferred to the event loop, so reading the reply after this call still
            // works.
            page->deleteLater();
            pages.append(QString::fromUtf8(page->readAll()));
            // An error page is still recorded for diagnosis, but no form is posted after it.
            if (page->error() != QNetworkReply::NoError)
                return;
            QUrl complete = url;
            // Keeps the launch address's scheme, host and port, replaces the path and drops the
            // query, so the form goes to the same service.
            complete.setPath(QStringLiteral("/kavrovrel/app-auth/complete"));
            complete.setQuery(QString());
            QNetworkRequest post(complete);
            post.setSslConfiguration(m_tls);
            post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
            // Redirects are not followed, so the 303 and its Location header stay visible here.
            post.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
            QUrlQuery form;
            form.addQueryItem(QStringLiteral("attempt"), QUrlQuery(url).queryItemValue(QStringLiteral("attempt")));
            // The name is percent-encoded before it goes into the form, so characters such as &
            // and = in it cannot split the form's fields.
            form.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(m_name)));
            QNetworkReply* done = m_network.post(post, form.query(QUrl::FullyEncoded).toUtf8());
            QObject::connect(done, &QNetworkReply::finished, done, [this, done] {
                done->deleteLater();
                pages.append(QString::fromUtf8(done->readAll()));
                const QString location = QString::fromUtf8(done->rawHeader("Location"));
                // Only a 303 is delivered. On any other status the sign-in is never completed from
                // this side.
                if (done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 303 && deliver)
                    deliver(location);
            });
        });
        return true;
    }

    // Set by signIn to pass the callback address on to the web authentication.
    std::function<void(const QString&)> deliver;
    // Page bodies in arrival order: the launch page first, then the reply to the form.
    QStringList pages;

private:
    QString m_name;
    QSslConfiguration m_tls;
    QNetworkAccessManager m_network;
};

// One computer's account client pointed at the service through the settings
// the application reads: the base address, the authority file, the issuer key
// and the sign-in host.
struct Client {
    // The three variables are set only while the account and library are constructed, and each is
    // restored when the constructor returns. The library is built from the account, so the account
    // must be made first.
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

class AccountServiceProcessTest : public ::testing::Test {
protected:
    // Runs one browser sign-in against the service. Returns "<no error>" on success, or the error
    // message joined with every page served, so a failed assertion shows what the service sent.
    QString signIn(const ServiceProcess& service, VrelV2Account& account, const QString& name)
    {
        const ScopedVariable host(KavroBrowserSignIn::kLaunchHostEnvironmentVariable, service.signInHost.toUtf8());
        PageBrowser browser(service.caPath, name);
        KavroWebAuthentication web([&](const QUrl& url) { return browser.open(url); }, [] { return true; }, clock);
        // Routes the callback address from the page back into the web authentication, so that
        // authenticate() can finish.
        browser.deliver = [&](const QString& url) { web.deliverCallback(url); };
        try {
            runTask(account.signInWithBrowser(QStringLiteral("Studio computer"),
                                              [&](QUrl url, double deadline) {
                                                  return web.authenticate(std::move(url), deadline, {});
                                              }));
        } catch (const Error& error) {
            return error.message() + QStringLiteral(" | ") + browser.pages.join(QStringLiteral(" | "));
        }
        // Pages from successful sign-ins add up on the fixture. The first test expects exactly two
        // after its first sign-in.
        pages += browser.pages;
        return QStringLiteral("<no error>");
    }

    static QStringList titles(const KavroScriptLibrary& library)
    {
        QStringList titles;
        // Titles are listed in the order the library returns them. The tests expect "Closing"
        // before "Opening".
        for (const KavroScript& script : library.scripts())
            titles.append(script.title);
        return titles;
    }

    // One folder per test, kept across the restarts within that test.
    QTemporaryDir data;
    SystemClock clock;
    QStringList pages;
};

TEST_F(AccountServiceProcessTest, SignsInKeepsScriptsAndCredentialsAcrossARestartAndDeletes)
{
    ASSERT_TRUE(data.isValid());
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    QString accountID;
    // The name holds every character the page must escape, so the reply page can be checked for
    // escaping.
    const QString name = QStringLiteral("Ada <b>\"&'</b>");
    {
        // Each block ends with the service's destructor stopping the process. The secret and
        // settings stores outlive the blocks, so the next client finds the session left before.
        ServiceProcess service(data.path());
        Client client(service, secrets, settings, clock);
        ASSERT_EQ(signIn(service, *client.account, name), QStringLiteral("<no error>"));
        ASSERT_TRUE(client.account->session());
        accountID = client.account->session()->accountID;
        // The page showed the device's name and, after Continue, the user's
        // name escaped.
        ASSERT_EQ(pages.size(), 2);
        EXPECT_TRUE(pages[0].contains(QStringLiteral("Sign in on this computer")));
        EXPECT_TRUE(pages[0].contains(QStringLiteral("Continue")));
        EXPECT_TRUE(pages[1].contains(QStringLiteral("Ada &lt;b&gt;&quot;&amp;&#39;&lt;/b&gt;")));
        // The raw markup must not appear anywhere in the page, only its escaped form.
        EXPECT_FALSE(pages[1].contains(QStringLiteral("<b>\"")));

        // Script ids are made in the uppercase, brace-less UUID form.
        EXPECT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                                 QStringLiteral("Opening"), QStringLiteral("Hello and welcome."))));
        EXPECT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                                 QStringLiteral("Closing"), QStringLiteral("Thanks for watching."))));
        runTask(client.library->reload());
        EXPECT_EQ(titles(*client.library), (QStringList {QStringLiteral("Closing"), QStringLiteral("Opening")}));

        // The credential verifies with the service's issuer key through the
        // client's device trust, and again here directly.
        const QString credential = runTask(client.account->fetchDeviceCredential());
        const EcPublicKey issuer =
            VrelV2DeviceTrust::parseIssuerKey(QString::fromUtf8(service.issuerKeyText), QStringLiteral("the test"));
        const VrelV2DeviceCredential verified =
            VrelV2DeviceTrust::verifyCredential(credential, accountID, clock.now(), issuer);
        EXPECT_EQ(verified.accountID, accountID);
        EXPECT_EQ(verified.deviceID, client.account->session()->deviceID);
    }
    {
        // Restarted (on another port): the session, the scripts and the
        // keys are as left.
        ServiceProcess service(data.path());
        Client client(service, secrets, settings, clock);
        // The session comes back from the same in-memory secret store, and the service still
        // accepts it after the restart.
        ASSERT_TRUE(client.account->session());
        runTask(client.library->reload());
        EXPECT_EQ(titles(*client.library), (QStringList {QStringLiteral("Closing"), QStringLiteral("Opening")}));
        runTask(client.account->fetchDeviceCredential());

        // Signing in again under the same name reaches the same account.
        runTask(client.account->signOut());
        EXPECT_FALSE(client.account->session());
        ASSERT_EQ(signIn(service, *client.account, name), QStringLiteral("<no error>"));
        EXPECT_EQ(client.account->session()->accountID, accountID);

        runTask(client.account->deleteAccount());
        EXPECT_FALSE(client.account->session());
    }
    {
        // Deleted for good: the name now makes a new, empty account.
        ServiceProcess service(data.path());
        Client client(service, secrets, settings, clock);
        EXPECT_FALSE(client.account->session());
        ASSERT_EQ(signIn(service, *client.account, name), QStringLiteral("<no error>"));
        EXPECT_NE(client.account->session()->accountID, accountID);
        runTask(client.library->reload());
        EXPECT_TRUE(client.library->scripts().isEmpty());
    }
}

TEST_F(AccountServiceProcessTest, FiftyClientsAtOnceLoseAndDuplicateNoScript)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    InMemorySecretStore firstSecrets;
    InMemorySettingsStore firstSettings;
    Client first(service, firstSecrets, firstSettings, clock);
    ASSERT_EQ(signIn(service, *first.account, QStringLiteral("Crowd")), QStringLiteral("<no error>"));
    // The first client's session is written as JSON into each other client's secret store, under
    // the key "session". All fifty start signed in with the same session without signing in
    // themselves.
    const QByteArray session = JsonWriter::encode(*first.account->session());

    // Fifty computers on the one session, each saving its own script at once.
    constexpr int kClients = 50;
    std::vector<std::unique_ptr<InMemorySecretStore>> secrets;
    std::vector<std::unique_ptr<InMemorySettingsStore>> settings;
    std::vector<std::unique_ptr<Client>> clients;
    // The runs record when each save finishes and what it returned. The driver tasks are kept in
    // the vector while the event loop runs them.
    std::vector<std::shared_ptr<detail::TaskRun<bool>>> runs;
    std::vector<QCoro::Task<void>> drivers;
    QSet<QString> ids;
    for (int i = 0; i < kClients; ++i) {
        secrets.push_back(std::make_unique<InMemorySecretStore>());
        secrets.back()->write(QString::fromLatin1(VrelV2Account::kKeychainService), QStringLiteral("session"), session);
        settings.push_back(std::make_unique<InMemorySettingsStore>());
        clients.push_back(std::make_unique<Client>(service, *secrets.back(), *settings.back(), clock));
        ASSERT_TRUE(clients.back()->account->session());
    }
    for (int i = 0; i < kClients; ++i) {
        // The ids are collected to compare with the final listing.
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        ids.insert(id);
        runs.push_back(std::make_shared<detail::TaskRun<bool>>());
        drivers.push_back(detail::driveTask<bool>(
            clients[i]->library->save(id, QStringLiteral("Script %1").arg(i), QStringLiteral("Text %1.").arg(i)),
            runs.back()));
    }
    // Runs the event loop until every save has finished, for up to 60 seconds.
    ASSERT_TRUE(spinUntil([&] {
        return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->done; });
    }, std::chrono::seconds(60)));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_FALSE(runs[i]->error);
        // value_or(false) counts a save with no value as failed, and the library's error is
        // printed with it.
        EXPECT_TRUE(runs[i]->value.value_or(false))
            << clients[i]->library->error().value_or(QString()).toStdString();
    }

    runTask(first.library->reload());
    QSet<QString> listed;
    for (const KavroScript& script : first.library->scripts())
        listed.insert(script.id);
    // The size check catches duplicates that the set comparison would hide, and the set comparison
    // catches lost or foreign ids.
    EXPECT_EQ(first.library->scripts().size(), kClients);
    EXPECT_EQ(listed, ids);
}

TEST_F(AccountServiceProcessTest, KeepsItsKeysAndDatabaseForItsUserOnly)
{
    ASSERT_TRUE(data.isValid());
    ServiceProcess service(data.path());
    const QString folder = data.path() + QStringLiteral("/kavro-account-service");
    // In Qt's permission flags, 0x0077 covers every group and other bit: read, write and execute.
    // The data folder must have none of them.
    EXPECT_EQ(QFile::permissions(folder) & 0x0077, QFileDevice::Permissions());
    // Each key, certificate and database file must have no group or other read or write bits.
    // Execute bits are not checked for these files.
    for (const char* file : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "issuer-key", "issuer-public.jwk",
                             "accounts.sqlite"}) {
        const QFileDevice::Permissions permissions = QFile::permissions(folder + QLatin1Char('/') + QLatin1String(file));
        EXPECT_EQ(permissions & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                 | QFileDevice::WriteOther),
                  QFileDevice::Permissions())
            << file;
    }
}

} // namespace
} // namespace kavro::testing
