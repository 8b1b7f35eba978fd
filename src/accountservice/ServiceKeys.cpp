/*
 * Sets up the service's TLS identity and its credential-issuer key in a data folder, making what
 * is missing and reusing what already exists. The constructor first makes sure the folder exists.
 * It generates the whole CA and key set when any of ca.pem, ca-key.pem or server-key.pem is
 * missing. It then reissues only the server certificate when that certificate is absent, lacks the
 * listening address, or expires within 30 days. After that it builds the TLS server configuration,
 * loads or stores the issuer key, and rewrites the issuer's public JWK. Every file is written
 * through writePrivateFile.
 */
#include "accountservice/ServiceKeys.h"

#include "accountservice/CertificateMaker.h"
#include "base/Crypto.h"
#include "base/Jose.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtNetwork/QSslSocket>

#include <stdexcept>

namespace kavro::accountservice {

namespace {

// Mode 0600: read and write for the owner only.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Validity used for both the authority and every server certificate issued here.
constexpr long kValidDays = 825;

[[noreturn]] void fail(const QString& text)
{
    throw std::runtime_error(text.toStdString());
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

} // namespace

void ServiceKeys::writePrivateFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces path only on commit(), so a failed step
    // leaves any earlier file whole. Permissions are set before the bytes are written. The first
    // failing step short-circuits into fail, which throws.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(kOwnerOnly) || file.write(bytes) != bytes.size()
        || !file.commit())
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
}

ServiceKeys::ServiceKeys(const QString& folder, const QHostAddress& address)
    : m_folder(folder)
    , m_issuer(EcPrivateKey::generate())
{
    if (!QDir().mkpath(folder))
        fail(QStringLiteral("cannot make the folder %1").arg(folder));
    // Folder mode 0700: owner read, write and enter.
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QDir dir(folder);
    const QList<QHostAddress> addresses {address};

    // server.pem is not part of this check. A missing one is reissued further down from the
    // existing authority.
    if (!dir.exists(QStringLiteral("ca.pem")) || !dir.exists(QStringLiteral("ca-key.pem"))
        || !dir.exists(QStringLiteral("server-key.pem"))) {
        const CertificateMaterial material =
            makeCertificateMaterial(QStringLiteral("Kavro Vrel local account service"), addresses, kValidDays);
        writePrivateFile(dir.filePath(QStringLiteral("ca-key.pem")), material.caKey);
        writePrivateFile(dir.filePath(QStringLiteral("server-key.pem")), material.serverKey);
        writePrivateFile(dir.filePath(QStringLiteral("server.pem")), material.serverCertificate);
        // ca.pem is written last. If a run stops before this line, ca.pem is still missing, so the
        // next start regenerates the whole set instead of mixing old and new files.
        writePrivateFile(dir.filePath(QStringLiteral("ca.pem")), material.caCertificate);
    }
    const QByteArray caPem = readFile(dir.filePath(QStringLiteral("ca.pem")));
    const QByteArray serverKeyPem = readFile(dir.filePath(QStringLiteral("server-key.pem")));
    QSslCertificate server;
    if (dir.exists(QStringLiteral("server.pem")))
        server = QSslCertificate(readFile(dir.filePath(QStringLiteral("server.pem"))), QSsl::Pem);
    // Only IP-address entries are compared. "localhost" is a DNS entry and plays no part in the
    // check.
    const QStringList named = server.isNull() ? QStringList()
                                              : server.subjectAlternativeNames().values(QSsl::IpAddressEntry);
    // Comparing as QHostAddress lets different spellings of the same address match, such as a
    // compressed and an expanded IPv6 form.
    const bool covers = std::any_of(named.begin(), named.end(),
                                    [&](const QString& entry) { return QHostAddress(entry) == address; });
    // With 825-day certificates and a 30-day margin, a certificate is reused for about 795 days
    // before being reissued.
    if (server.isNull() || !covers || server.expiryDate() < QDateTime::currentDateTimeUtc().addDays(30)) {
        // The new certificate is signed by the existing CA key for the existing server key, so
        // clients that trust ca.pem accept it without any change.
        const QByteArray pem = makeServerCertificate(caPem, readFile(dir.filePath(QStringLiteral("ca-key.pem"))),
                                                     serverKeyPem, addresses, kValidDays);
        writePrivateFile(dir.filePath(QStringLiteral("server.pem")), pem);
        server = QSslCertificate(pem, QSsl::Pem);
    }
    const QSslCertificate ca(caPem, QSsl::Pem);
    const QSslKey key(serverKeyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    // Covers files that exist but do not parse as PEM of the expected kind.
    if (ca.isNull() || server.isNull() || key.isNull())
        fail(QStringLiteral("the certificates in %1 cannot be read").arg(folder));
    m_server = QSslConfiguration::defaultConfiguration();
    m_server.setLocalCertificateChain({server});
    m_server.setPrivateKey(key);
    m_server.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate

    const QString issuerPath = dir.filePath(QStringLiteral("issuer-key"));
    if (dir.exists(QStringLiteral("issuer-key"))) {
        // trimmed() drops the newline written after the key below.
        const std::optional<QByteArray> raw = base64UrlDecode(readFile(issuerPath).trimmed());
        if (!raw)
            fail(QStringLiteral("the issuer key in %1 cannot be read").arg(issuerPath));
        m_issuer = EcPrivateKey::fromRaw(*raw);
    } else {
        writePrivateFile(issuerPath, base64UrlEncode(m_issuer.rawRepresentation()) + '\n');
    }
    // Rewritten on every start, so the published JWK always matches the issuer key in use, whether
    // loaded or new.
    writePrivateFile(issuerPublicKeyPath(), publicKeyJWK(m_issuer.publicKey()) + '\n');
}

} // namespace kavro::accountservice
