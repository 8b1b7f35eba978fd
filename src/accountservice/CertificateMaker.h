#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

namespace kavro::accountservice {

// A certificate authority and one server certificate it issued, as PEM text.
struct CertificateMaterial {
    QByteArray caCertificate;
    QByteArray caKey;
    QByteArray serverCertificate;
    QByteArray serverKey;
};

// Makes a certificate authority (P-256, with OpenSSL) named `authorityName`
// and a server certificate for "localhost" and every one of `addresses`, both
// valid for `validDays` from an hour ago.
CertificateMaterial makeCertificateMaterial(const QString& authorityName, const QList<QHostAddress>& addresses,
                                            long validDays);

// A new server certificate (PEM) for `serverKey`, issued by the authority of
// `caCertificate` and `caKey` (all PEM), naming "localhost" and `addresses`.
QByteArray makeServerCertificate(const QByteArray& caCertificate, const QByteArray& caKey, const QByteArray& serverKey,
                                 const QList<QHostAddress>& addresses, long validDays);

} // namespace kavro::accountservice
