/*
 * Loads the test authority's certificates and key once, from PEM material made by
 * makeCertificateMaterial, and builds from them the TLS configurations a test server and a test
 * client use. The constructor either loads all three members or throws, so the two configuration
 * methods work on non-null objects.
 */
#include "testing/TestCertificateAuthority.h"

#include "accountservice/CertificateMaker.h"

#include <memory>
#include <stdexcept>

namespace kavro::testing {

TestCertificateAuthority::TestCertificateAuthority()
{
    const accountservice::CertificateMaterial material = accountservice::makeCertificateMaterial(
        QStringLiteral("Kavro Vrel test authority"),
        {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)}, 7);
    m_caCertificate = QSslCertificate(material.caCertificate, QSsl::Pem);
    m_serverCertificate = QSslCertificate(material.serverCertificate, QSsl::Pem);
    m_serverKey = QSslKey(material.serverKey, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    // Qt returns a null object for material it cannot parse; throwing here keeps a half-loaded
    // authority from ever reaching a handshake.
    if (m_caCertificate.isNull() || m_serverCertificate.isNull() || m_serverKey.isNull())
        throw std::runtime_error("test certificate authority: Qt could not load the generated material");
}

QSslConfiguration TestCertificateAuthority::serverConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The leaf goes first and the authority's certificate follows it, so a client holding only
    // that root can build the whole chain from what the server sends.
    configuration.setLocalCertificateChain({m_serverCertificate, m_caCertificate});
    configuration.setPrivateKey(m_serverKey);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate
    return configuration;
}

QSslConfiguration TestCertificateAuthority::clientConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // setCaCertificates replaces the roots taken from the default configuration rather than adding
    // to them.
    configuration.setCaCertificates({m_caCertificate});
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    return configuration;
}

} // namespace kavro::testing
