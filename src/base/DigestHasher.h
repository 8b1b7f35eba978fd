#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>

#include <memory>

namespace kavro {

enum class DigestAlgorithm {
    sha1, // only to check a file whose publisher gives nothing stronger
    sha256,
};

// Incremental hashing (OpenSSL's EVP digests) for data that arrives in pieces.
// Throws CryptoError when the library fails.
class DigestHasher {
public:
    explicit DigestHasher(DigestAlgorithm algorithm);
    ~DigestHasher();
    DigestHasher(DigestHasher&&) noexcept;
    DigestHasher& operator=(DigestHasher&&) noexcept;
    DigestHasher(const DigestHasher&) = delete;
    DigestHasher& operator=(const DigestHasher&) = delete;

    void update(QByteArrayView data);
    void update(const char* data, qsizetype size);
    // The digest of everything fed so far (20 bytes for SHA-1, 32 for
    // SHA-256); the hasher starts over afterwards.
    QByteArray finalize();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kavro
