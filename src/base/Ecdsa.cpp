/*
 * Implements P-256 ECDSA keys and signatures on OpenSSL EVP_PKEY objects held in shared pointers.
 * Key bytes enter through importKey, which builds the key from parameters and has the library
 * check the public point; fromRaw first derives that point from the scalar itself. Signing and
 * verifying use EVP digest-sign and digest-verify with SHA-256, which work in DER, so the raw r ||
 * s form passes through parseRaw, encodeDer and ecdsaDerToRaw on the way in and out.
 */
#include "base/Ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace kavro {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

std::shared_ptr<EVP_PKEY> sharePkey(EVP_PKEY* key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

unsigned long takeError()
{
    const unsigned long status = ERR_get_error();
    ERR_clear_error();
    return status;
}

[[noreturn]] void throwInvalidKey(unsigned long status = 0)
{
    throw CryptoError(CryptoError::Kind::invalidKey, QStringLiteral("The key is not a valid P-256 key."), status);
}

[[noreturn]] void throwSignatureFormat()
{
    ERR_clear_error();
    throw CryptoError(CryptoError::Kind::invalidSignatureFormat,
                      QStringLiteral("The signature is not a valid P-256 ECDSA signature."));
}

[[noreturn]] void throwFailed(const char* what)
{
    const unsigned long status = takeError();
    throw CryptoError(CryptoError::Kind::operationFailed,
                      QStringLiteral("A cryptographic operation failed (%1).").arg(QLatin1String(what)), status);
}

// An empty view may carry a null pointer. Passing the address of a static byte instead gives the
// library a valid pointer with length zero.
const unsigned char* bytesOf(QByteArrayView data)
{
    static const unsigned char empty = 0;
    return data.isEmpty() ? &empty : reinterpret_cast<const unsigned char*>(data.data());
}

const EC_GROUP* p256Group()
{
    // The group is built once on first use and kept for the process. If creation fails, the static
    // stays null and every later call throws again.
    static const GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group)
        throwFailed("P-256 group");
    return group.get();
}

// Writes the number big-endian, left-padded with zeros to exactly size bytes. For example, an x
// with 31 significant bytes comes out as 0x00 followed by those 31. A number too long for size
// makes BN_bn2binpad return -1, which throws.
QByteArray bnToFixed(const BIGNUM* bn, int size)
{
    QByteArray out(size, Qt::Uninitialized);
    if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), size) != size)
        throwFailed("number export");
    return out;
}

// Builds an EVP_PKEY from the uncompressed public point and, for a key pair,
// the private scalar, then has the library check the public point (on the
// curve, not the point at infinity, of the group's order).
std::shared_ptr<EVP_PKEY> importKey(QByteArrayView x963, const BIGNUM* priv)
{
    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder
        || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1
        || OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(),
                                            static_cast<size_t>(x963.size()))
            != 1
        || (priv && OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1))
        throwFailed("key parameters");
    ParamPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1)
        throwFailed("key import");
    EVP_PKEY* raw = nullptr;
    // A rejection here means the bytes do not form a key, so it is reported as invalidKey with the
    // library's code.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !raw)
        throwInvalidKey(takeError());
    auto key = sharePkey(raw);
    PkeyCtxPtr checkCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!checkCtx)
        throwFailed("key check");
    // A failed check becomes invalidKey. The key, already owned by the shared pointer, is freed as
    // the exception unwinds.
    if (EVP_PKEY_public_check(checkCtx.get()) != 1)
        throwInvalidKey(takeError());
    return key;
}

// Splits the 64 bytes into r (the first 32) and s (the last 32), each read as a big-endian
// unsigned number. Any other length is a format error before anything is allocated.
SigPtr parseRaw(QByteArrayView raw)
{
    if (raw.size() != kP256RawSignatureSize)
        throwSignatureFormat();
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    BnPtr r(BN_bin2bn(p, kP256CoordinateSize, nullptr));
    BnPtr s(BN_bin2bn(p + kP256CoordinateSize, kP256CoordinateSize, nullptr));
    SigPtr sig(ECDSA_SIG_new());
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1)
        throwFailed("signature");
    // On success ECDSA_SIG_set0 took ownership of r and s, so the smart pointers must let go to
    // avoid a double free.
    r.release();
    s.release();
    return sig;
}

QByteArray encodeDer(const ECDSA_SIG* sig)
{
    unsigned char* der = nullptr;
    // When der starts null, i2d_ECDSA_SIG allocates the output buffer itself. It is copied into
    // the QByteArray and then released with OPENSSL_free.
    const int length = i2d_ECDSA_SIG(sig, &der);
    if (length <= 0)
        throwFailed("signature encoding");
    QByteArray out(reinterpret_cast<const char*>(der), length);
    OPENSSL_free(der);
    return out;
}

bool verifyDer(EVP_PKEY* key, QByteArrayView der, QByteArrayView message)
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
        throwFailed("verify init");
    const int result = EVP_DigestVerify(ctx.get(), bytesOf(der), static_cast<size_t>(der.size()), bytesOf(message),
                                        static_cast<size_t>(message.size()));
    // A failed verification can leave entries in the error queue; clearing them keeps them out of
    // a later report. Any result other than 1, including negative errors, counts as invalid.
    ERR_clear_error();
    return result == 1;
}

} // namespace

// ---- Public key -------------------------------------------------------------

EcPublicKey::EcPublicKey(std::shared_ptr<EVP_PKEY> key)
    : m_key(std::move(key))
{
}

EcPublicKey EcPublicKey::fromX963(QByteArrayView point)
{
    // Length and the 0x04 uncompressed tag are checked before the library is called. A 33-byte
    // compressed point, or 65 bytes with another tag, is invalidKey with no status.
    if (point.size() != kP256X963Size || point[0] != '\x04')
        throwInvalidKey();
    return EcPublicKey(importKey(point, nullptr));
}

EcPublicKey EcPublicKey::fromCoordinates(QByteArrayView x, QByteArrayView y)
{
    if (x.size() != kP256CoordinateSize || y.size() != kP256CoordinateSize)
        throwInvalidKey();
    QByteArray point;
    point.reserve(kP256X963Size);
    point.append('\x04');
    point.append(x.data(), x.size());
    point.append(y.data(), y.size());
    return fromX963(point);
}

QByteArray EcPublicKey::x963Representation() const
{
    // The point is rebuilt from the library's coordinates rather than stored, so it is the 65-byte
    // form whatever input the key came from.
    QByteArray point;
    point.reserve(kP256X963Size);
    point.append('\x04');
    point.append(x());
    point.append(y());
    return point;
}

QByteArray EcPublicKey::x() const
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &raw) != 1)
        throwFailed("public key export");
    BnPtr bn(raw);
    return bnToFixed(bn.get(), kP256CoordinateSize);
}

QByteArray EcPublicKey::y() const
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &raw) != 1)
        throwFailed("public key export");
    BnPtr bn(raw);
    return bnToFixed(bn.get(), kP256CoordinateSize);
}

bool EcPublicKey::isValidSignature(QByteArrayView signature, QByteArrayView message) const
{
    // A wrong length throws here, before any verification. A well-formed r || s is re-encoded as
    // DER because the verifier takes that form.
    const SigPtr sig = parseRaw(signature);
    return verifyDer(m_key.get(), encodeDer(sig.get()), message);
}

bool EcPublicKey::isValidDerSignature(QByteArrayView derSignature, QByteArrayView message) const
{
    // Normalise through the raw form so only strict DER reaches the verifier.
    const QByteArray raw = ecdsaDerToRaw(derSignature);
    return isValidSignature(raw, message);
}

bool operator==(const EcPublicKey& a, const EcPublicKey& b)
{
    // Two handles to the same EVP_PKEY compare equal without any export. Otherwise, keys imported
    // separately from the same point are equal because their encodings match.
    return a.m_key == b.m_key || a.x963Representation() == b.x963Representation();
}

// ---- Private key ------------------------------------------------------------

EcPrivateKey::EcPrivateKey(std::shared_ptr<EVP_PKEY> key, EcPublicKey publicKey)
    : m_key(std::move(key))
    , m_publicKey(std::move(publicKey))
{
}

EcPrivateKey EcPrivateKey::generate()
{
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (!raw)
        throwFailed("key generation");
    auto key = sharePkey(raw);
    // Re-import through the raw scalar so generated and imported keys are the
    // same kind of object with a checked public half.
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
        throwFailed("key generation");
    BnPtr scalar(priv);
    QByteArray bytes = bnToFixed(scalar.get(), kP256CoordinateSize);
    EcPrivateKey result = fromRaw(bytes);
    // Wipes this function's copy of the scalar; fromRaw has already built its own key from it.
    OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    return result;
}

EcPrivateKey EcPrivateKey::fromRaw(QByteArrayView scalar)
{
    // Size is checked before range. A 32-byte scalar that is zero, or equal to or above the group
    // order n, is still invalidKey.
    if (scalar.size() != kP256CoordinateSize)
        throwInvalidKey();
    const EC_GROUP* group = p256Group();
    BnPtr d(BN_secure_new());
    if (!d || !BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), kP256CoordinateSize, d.get()))
        throwFailed("key import");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0)
        throwInvalidKey();

    BnCtxPtr bnCtx(BN_CTX_new());
    PointPtr q(EC_POINT_new(group));
    // Computes the public point Q = d·G from the group's generator, so the public half always
    // matches the scalar rather than coming from the caller.
    if (!bnCtx || !q || EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1)
        throwFailed("public key derivation");
    QByteArray point(kP256X963Size, Qt::Uninitialized);
    if (EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(point.data()),
                           static_cast<size_t>(point.size()), bnCtx.get())
        != static_cast<size_t>(kP256X963Size))
        throwFailed("public key derivation");

    // The same point is imported twice: once as a key pair for signing, and once public-only for
    // the EcPublicKey this key hands out, so that object carries no private scalar.
    auto pair = importKey(point, d.get());
    return EcPrivateKey(std::move(pair), EcPublicKey(importKey(point, nullptr)));
}

QByteArray EcPrivateKey::rawRepresentation() const
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
        throwFailed("private key export");
    BnPtr bn(raw);
    QByteArray out = bnToFixed(bn.get(), kP256CoordinateSize);
    // Wipes the library's exported copy before BnPtr frees it; the returned array still holds the
    // secret.
    BN_clear(bn.get());
    return out;
}

EcPublicKey EcPrivateKey::publicKey() const
{
    return m_publicKey;
}

QByteArray EcPrivateKey::signDer(QByteArrayView message) const
{
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, m_key.get()) != 1)
        throwFailed("sign init");
    size_t length = 0;
    // The first call, with a null buffer, only reports an upper bound on the length. The second
    // writes the signature and sets length to its real size, which can be shorter because DER
    // drops leading zero bytes of r and s.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, bytesOf(message), static_cast<size_t>(message.size())) != 1)
        throwFailed("sign");
    QByteArray der(static_cast<qsizetype>(length), Qt::Uninitialized);
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &length, bytesOf(message),
                       static_cast<size_t>(message.size()))
        != 1)
        throwFailed("sign");
    der.truncate(static_cast<qsizetype>(length));
    return der;
}

QByteArray EcPrivateKey::sign(QByteArrayView message) const
{
    return ecdsaDerToRaw(signDer(message));
}

// ---- Signature forms --------------------------------------------------------

QByteArray ecdsaRawToDer(QByteArrayView rawSignature)
{
    const SigPtr sig = parseRaw(rawSignature);
    return encodeDer(sig.get());
}

QByteArray ecdsaDerToRaw(QByteArrayView derSignature)
{
    const auto* p = bytesOf(derSignature);
    const unsigned char* end = p;
    // The end pointer must land exactly at the end of the input, so bytes trailing a valid
    // sequence are rejected, as is any input the parser refuses.
    SigPtr sig(d2i_ECDSA_SIG(nullptr, &end, static_cast<long>(derSignature.size())));
    if (!sig || end != p + derSignature.size())
        throwSignatureFormat();
    // Strict DER: the encoding must be the one the encoder itself produces.
    if (encodeDer(sig.get()) != derSignature)
        throwSignatureFormat();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    // BN_num_bytes counts significant bytes only, so an r with 33 significant bytes cannot be
    // packed into 32 and is rejected. Negative values have no place in the unsigned raw form.
    if (BN_is_negative(r) || BN_is_negative(s) || BN_num_bytes(r) > kP256CoordinateSize
        || BN_num_bytes(s) > kP256CoordinateSize)
        throwSignatureFormat();
    QByteArray raw = bnToFixed(r, kP256CoordinateSize);
    raw.append(bnToFixed(s, kP256CoordinateSize));
    return raw;
}

} // namespace kavro
