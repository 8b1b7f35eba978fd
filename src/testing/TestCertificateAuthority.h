#pragma once

#include <QtCore/QString>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslKey>

namespace kavro::testing {

// A certificate authority made in memory for one test run (P-256 keys,
// generated with OpenSSL when constructed; nothing is read from or written to
// disk), and one server certificate it issued for "localhost" and 127.0.0.1.
//
// Clients trust it only when a test hands them clientConfiguration(); the
// system's authorities are not involved in either direction.
class TestCertificateAuthority {
public:
    TestCertificateAuthority();

    const QSslCertificate& certificate() const { return m_caCertificate; }
    const QSslCertificate& serverCertificate() const { return m_serverCertificate; }
    const QSslKey& serverKey() const { return m_serverKey; }

    // What a TLS server presents: the server certificate and its key.
    QSslConfiguration serverConfiguration() const;
    // What a client uses: this authority as its only trusted root, peer
    // verification on.
    QSslConfiguration clientConfiguration() const;

private:
    QSslCertificate m_caCertificate;
    QSslCertificate m_serverCertificate;
    QSslKey m_serverKey;
};

} // namespace kavro::testing
