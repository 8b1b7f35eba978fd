#pragma once

#include <QtCore/QObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QSslConfiguration>

#include <functional>

namespace kavro::testing {

// kavro-account-service as its own process, listening on a port of its
// choosing (on loopback unless placed elsewhere), with `dataHome` as its
// XDG_DATA_HOME. The constructor waits until it printed its address,
// authority, pairing code (when it asks for one) and issuer key; the
// destructor stops it with SIGTERM and expects it to exit with code 0.
class AccountServiceProcess {
public:
    // Where the service runs: started through `wrapper` (a command that then
    // runs the program, such as nsenter into a test host's network
    // namespace) and listening on `listenAddress` instead of loopback.
    struct Placement {
        QStringList wrapper;
        QString listenAddress;
    };
    // `arguments` are further arguments of the program.
    AccountServiceProcess(const QString& binary, const QString& dataHome, const Placement& placement = {},
                          const QStringList& arguments = {});
    ~AccountServiceProcess();

    // The variables that point an application at this service, as
    // scripts/run sets them.
    void addClientSettings(QProcessEnvironment& environment) const;
    qint64 processId() const { return m_process.processId(); }

    QUrl baseURL;
    QString signInHost;
    QString caPath;
    QByteArray issuerKeyText;
    // The pairing code the service printed last (a service other computers
    // reach prints one at start and a new one after each use); followed
    // while the event loop runs.
    QString pairingCode;
    // Reads pairingCode when called (for ServicePageBrowser::pairingCode).
    std::function<QString()> currentPairingCode() const
    {
        return [this] { return pairingCode; };
    }

private:
    void readLines();

    QProcess m_process;
    QString m_issuerPath;
};

// The user's browser on the service's own sign-in page: loads the launch
// address (trusting only the service's authority), fills in the name,
// presses Continue and hands the callback address the page redirects to to
// `deliver`, as a browser hands it to the desktop. `open` is also a slot, so
// it can stand in as the https handler of QDesktopServices.
class ServicePageBrowser : public QObject {
    Q_OBJECT
public:
    ServicePageBrowser(const QString& caPath, QString name, QObject* parent = nullptr);

    std::function<void(const QString&)> deliver;
    // The pairing code typed into the form, asked when the form is sent
    // (none when unset).
    std::function<QString()> pairingCode;
    // The bodies of the pages received (the form, then the completion page)
    // and their statuses.
    QStringList pages;
    QList<int> statuses;

public slots:
    bool open(const QUrl& url);

private:
    QString m_name;
    QSslConfiguration m_tls;
    QNetworkAccessManager m_network;
};

} // namespace kavro::testing
