/*
 * Wraps an OpenSSL EVP digest context in a State reached through a pointer. update feeds bytes,
 * and finalize returns the digest and then re-initialises the same context so the hasher can be
 * used again. Library failures become a CryptoError carrying the drained error code.
 */
#include "base/DigestHasher.h"

#include "base/Crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace kavro {

namespace {

// Takes the earliest queued OpenSSL error code for the exception and clears the rest of the queue,
// so a later failure does not report a stale entry.
[[noreturn]] void throwDigestFailed(const char* what)
{
    const unsigned long status = ERR_get_error();
    ERR_clear_error();
    throw CryptoError(CryptoError::Kind::operationFailed,
                      QStringLiteral("A cryptographic operation failed (%1).").arg(QLatin1String(what)), status);
}

} // namespace

struct DigestHasher::State {
    EVP_MD_CTX* ctx = nullptr;
    const EVP_MD* md = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

DigestHasher::DigestHasher(DigestAlgorithm algorithm)
    : m_state(std::make_unique<State>())
{
    m_state->md = algorithm == DigestAlgorithm::sha1 ? EVP_sha1() : EVP_sha256();
    m_state->ctx = EVP_MD_CTX_new();
    if (!m_state->ctx || EVP_DigestInit_ex(m_state->ctx, m_state->md, nullptr) != 1)
        throwDigestFailed("digest init");
}

DigestHasher::~DigestHasher() = default;
DigestHasher::DigestHasher(DigestHasher&&) noexcept = default;
DigestHasher& DigestHasher::operator=(DigestHasher&&) noexcept = default;

void DigestHasher::update(const char* data, qsizetype size)
{
    // Zero or negative sizes return at once, so an empty view with a null data pointer never
    // reaches EVP_DigestUpdate.
    if (size <= 0)
        return;
    if (EVP_DigestUpdate(m_state->ctx, data, static_cast<size_t>(size)) != 1)
        throwDigestFailed("digest update");
}

void DigestHasher::update(QByteArrayView data)
{
    update(data.data(), data.size());
}

QByteArray DigestHasher::finalize()
{
    QByteArray digest(EVP_MD_get_size(m_state->md), Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_state->ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1
        || qsizetype(length) != digest.size())
        throwDigestFailed("digest final");
    // This re-initialisation is what makes the hasher start over. If it fails, the digest just
    // computed is lost with the exception.
    if (EVP_DigestInit_ex(m_state->ctx, m_state->md, nullptr) != 1)
        throwDigestFailed("digest init");
    return digest;
}

} // namespace kavro
