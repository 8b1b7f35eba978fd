#pragma once

#include "base/Ecdsa.h"

#include <QtCore/QString>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>

namespace kavro::accountservice {

// The account service's keys, made on its first start and kept in its data
// folder (the folder mode 0700, every file mode 0600):
//   ca.pem, ca-key.pem           the certificate authority clients trust
//   server.pem, server-key.pem   the TLS certificate it issued, naming
//                                "localhost" and the listening address
//   issuer-key                   the device-credential issuer's private key
//   issuer-public.jwk            its public key, as clients are configured with it
// A later start with another listening address issues a new server
// certificate from the same authority; nothing else is ever replaced.
class ServiceKeys {
public:
    // Throws std::runtime_error when the folder or a file cannot be made or read.
    ServiceKeys(const QString& folder, const QHostAddress& address);

    QSslConfiguration serverConfiguration() const { return m_server; }
    const EcPrivateKey& issuerKey() const { return m_issuer; }
    QString caPath() const { return m_folder + QStringLiteral("/ca.pem"); }
    QString issuerPublicKeyPath() const { return m_folder + QStringLiteral("/issuer-public.jwk"); }

    // Writes `bytes` to `path` atomically with mode 0600.
    static void writePrivateFile(const QString& path, const QByteArray& bytes);

private:
    QString m_folder;
    QSslConfiguration m_server;
    EcPrivateKey m_issuer;
};

} // namespace kavro::accountservice
