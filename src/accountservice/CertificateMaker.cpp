/*
 * Creates TLS certificates with OpenSSL. makeCertificateMaterial generates a P-256 authority key
 * and a self-signed authority certificate, then a server key and a certificate for "localhost" and
 * the given addresses signed by that authority. It returns all four as PEM. makeServerCertificate
 * reads an existing authority certificate, its key and a server key from PEM and issues only a new
 * server certificate. Both go through makeCertificate, which sets fields and extensions and signs
 * with SHA-256. OpenSSL objects are held in unique_ptrs whose deleters free them, and each failed
 * step throws std::runtime_error.
 */
#include "accountservice/CertificateMaker.h"

#include <QtCore/QDateTime>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace kavro::accountservice {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The OpenSSL calls checked here return 1 on success and 0 or a negative value on failure, hence
// <= 0.
void check(int result, const char* step)
{
    if (result <= 0)
        throw std::runtime_error(std::string("certificate maker: ") + step + " failed");
}

Key generateKey()
{
    // Makes a key on the NIST P-256 curve; a null result means generation failed.
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        throw std::runtime_error("certificate maker: key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer is passed so an extension such as the authority key identifier can read the
    // issuer's subject key identifier. For a self-signed certificate, issuer and subject are the
    // same.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension)
        throw std::runtime_error("certificate maker: extension failed");
    // X509_add_ext keeps its own copy, so the built extension is freed whatever the result.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added, "adding an extension");
}

Cert makeCertificate(EVP_PKEY* subjectKey, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                     bool authority, long validDays, const std::string& alternativeNames)
{
    Cert cert(X509_new());
    // Version value 2 means X.509 v3, which the extensions below require.
    check(X509_set_version(cert.get(), 2), "version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial), "serial");
    // Valid from an hour before now, so a client whose clock runs a little behind still accepts
    // it. validDays 365 sets notAfter 31,536,000 seconds ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), validDays * 24 * 3600);
    check(X509_set_pubkey(cert.get(), subjectKey), "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                                     -1, 0),
          "subject");
    // With no issuer the certificate is self-signed: its issuer name is its own subject, and
    // issuerKey must be its own key.
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
    // An authority may sign certificates and gets a subject key identifier, which server
    // certificates reference. alternativeNames is not used in this branch.
    if (authority) {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), signer, NID_subject_alt_name, alternativeNames.c_str());
        // keyid:always needs a subject key identifier on the issuer, which the authority branch
        // adds.
        addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    check(X509_sign(cert.get(), issuerKey, EVP_sha256()), "signing");
    return cert;
}

QByteArray readBio(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // The QByteArray copies the bytes, so the result outlives the BIO freed when the caller
    // returns.
    return QByteArray(data, length);
}

QByteArray certificatePem(X509* cert)
{
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "writing a certificate");
    return readBio(bio.get());
}

QByteArray keyPem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // No cipher and no password are given, so the key PEM is unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "writing a key");
    return readBio(bio.get());
}

std::string alternativeNames(const QList<QHostAddress>& addresses)
{
    std::string names = "DNS:localhost";
    for (const QHostAddress& address : addresses)
        names += ",IP:" + address.toString().toStdString();
    return names;
}

} // namespace

QByteArray makeServerCertificate(const QByteArray& caCertificate, const QByteArray& caKey, const QByteArray& serverKey,
                                 const QList<QHostAddress>& addresses, long validDays)
{
    Bio caBio(BIO_new_mem_buf(caCertificate.constData(), static_cast<int>(caCertificate.size())));
    const Cert ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
    Bio caKeyBio(BIO_new_mem_buf(caKey.constData(), static_cast<int>(caKey.size())));
    const Key caPrivate(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
    Bio serverKeyBio(BIO_new_mem_buf(serverKey.constData(), static_cast<int>(serverKey.size())));
    const Key serverPrivate(PEM_read_bio_PrivateKey(serverKeyBio.get(), nullptr, nullptr, nullptr));
    // Any PEM input that fails to parse yields null, and the function stops here before signing
    // anything.
    if (!ca || !caPrivate || !serverPrivate)
        throw std::runtime_error("certificate maker: the authority or key could not be read");
    // A new serial each time, so a browser never sees two certificates of one serial.
    const long serial = static_cast<long>(QDateTime::currentSecsSinceEpoch());
    const Cert server = makeCertificate(serverPrivate.get(), "localhost", serial, ca.get(), caPrivate.get(), false,
                                        validDays, alternativeNames(addresses));
    return certificatePem(server.get());
}

CertificateMaterial makeCertificateMaterial(const QString& authorityName, const QList<QHostAddress>& addresses,
                                            long validDays)
{
    const std::string names = alternativeNames(addresses);
    const QByteArray caName = authorityName.toUtf8();
    const Key caKey = generateKey();
    // The authority signs itself with its own key. The names passed here are ignored in the
    // authority branch.
    const Cert ca = makeCertificate(caKey.get(), caName.constData(), 1, nullptr, caKey.get(), true, validDays, names);
    const Key serverKey = generateKey();
    const Cert server =
        makeCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false, validDays, names);
    // Returned in this order: authority certificate, authority key, server certificate, server
    // key.
    return {certificatePem(ca.get()), keyPem(caKey.get()), certificatePem(server.get()), keyPem(serverKey.get())};
}

} // namespace kavro::accountservice
