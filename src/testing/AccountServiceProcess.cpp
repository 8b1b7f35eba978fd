#include "testing/AccountServiceProcess.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>

namespace kavro::testing {

AccountServiceProcess::AccountServiceProcess(const QString& binary, const QString& dataHome,
                                             const Placement& placement, const QStringList& arguments)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList command = placement.wrapper;
    command << binary << QStringLiteral("--port") << QStringLiteral("0");
    if (!placement.listenAddress.isEmpty())
        command << QStringLiteral("--listen") << placement.listenAddress;
    command << arguments;
    m_process.start(command.takeFirst(), command);
    EXPECT_TRUE(m_process.waitForStarted(10'000));
    while (m_issuerPath.isEmpty() && m_process.state() == QProcess::Running) {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(20'000))
            break;
        readLines();
    }
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] { readLines(); });
    EXPECT_TRUE(baseURL.isValid() && baseURL.port() > 0) << baseURL.toString().toStdString();
    QFile issuer(m_issuerPath);
    EXPECT_TRUE(issuer.open(QIODevice::ReadOnly));
    issuerKeyText = issuer.readAll().trimmed();
}

void AccountServiceProcess::readLines()
{
    while (m_process.canReadLine()) {
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        const auto value = [&](const char* label) { return line.mid(qstrlen(label)); };
        if (line.startsWith(QLatin1String("Listening on ")))
            baseURL = QUrl(value("Listening on "));
        else if (line.startsWith(QLatin1String("Sign-in host: ")))
            signInHost = value("Sign-in host: ");
        else if (line.startsWith(QLatin1String("Certificate authority: ")))
            caPath = value("Certificate authority: ");
        else if (line.startsWith(QLatin1String("Pairing code: ")))
            pairingCode = value("Pairing code: ").section(QLatin1Char(' '), 0, 0);
        else if (line.startsWith(QLatin1String("Issuer public key: ")))
            m_issuerPath = value("Issuer public key: ");
    }
}

AccountServiceProcess::~AccountServiceProcess()
{
    m_process.terminate();
    EXPECT_TRUE(m_process.waitForFinished(10'000));
    // The service stops on SIGTERM by returning from its event loop with 0:
    // any other code is a failure at shutdown, such as a leak or a use after
    // free the sanitizers found there (1 in the asan build, 23 under
    // LeakSanitizer alone).
    EXPECT_EQ(m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(m_process.exitCode(), 0);
}

void AccountServiceProcess::addClientSettings(QProcessEnvironment& environment) const
{
    environment.insert(QStringLiteral("KAVRO_VREL_API_URL"), baseURL.toString());
    environment.insert(QStringLiteral("KAVRO_VREL_API_CA_FILE"), caPath);
    environment.insert(QStringLiteral("KAVRO_VREL_SIGN_IN_HOST"), signInHost);
    environment.insert(QStringLiteral("KAVRO_VREL_DEVICE_ISSUER_KEY"), QString::fromUtf8(issuerKeyText));
}

ServicePageBrowser::ServicePageBrowser(const QString& caPath, QString name, QObject* parent)
    : QObject(parent)
    , m_name(std::move(name))
{
    m_tls = QSslConfiguration::defaultConfiguration();
    m_tls.setCaCertificates(QSslCertificate::fromPath(caPath));
}

bool ServicePageBrowser::open(const QUrl& url)
{
    QNetworkRequest get(url);
    get.setSslConfiguration(m_tls);
    QNetworkReply* page = m_network.get(get);
    QObject::connect(page, &QNetworkReply::finished, this, [this, page, url] {
        page->deleteLater();
        pages.append(QString::fromUtf8(page->readAll()));
        statuses.append(page->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        if (page->error() != QNetworkReply::NoError)
            return;
        QUrl complete = url;
        complete.setPath(QStringLiteral("/kavrovrel/app-auth/complete"));
        complete.setQuery(QString());
        QNetworkRequest post(complete);
        post.setSslConfiguration(m_tls);
        post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        post.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QUrlQuery form;
        form.addQueryItem(QStringLiteral("attempt"), QUrlQuery(url).queryItemValue(QStringLiteral("attempt")));
        form.addQueryItem(QStringLiteral("name"), QString::fromLatin1(QUrl::toPercentEncoding(m_name)));
        if (pairingCode)
            form.addQueryItem(QStringLiteral("code"), QString::fromLatin1(QUrl::toPercentEncoding(pairingCode())));
        QNetworkReply* done = m_network.post(post, form.query(QUrl::FullyEncoded).toUtf8());
        QObject::connect(done, &QNetworkReply::finished, this, [this, done] {
            done->deleteLater();
            pages.append(QString::fromUtf8(done->readAll()));
            statuses.append(done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
            const QString location = QString::fromUtf8(done->rawHeader("Location"));
            if (done->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 303 && deliver)
                deliver(location);
        });
    });
    return true;
}

} // namespace kavro::testing
