/*
 * Exercises the P-256 ECDSA key and signature types and the compact JWS helpers built on them.
 * Fixed published vectors pin the byte encodings: the raw scalar, the X9.63 point and raw and DER
 * signatures. Freshly generated keys check that a signature verifies only with its own key and
 * message. Tables of bad keys and malformed signatures must each throw a CryptoError of one
 * specific kind, which kindOf extracts. The Jose tests verify a published ES256 token, check JWK
 * output and pin the rules of three-part splitting.
 */
#include "base/Ecdsa.h"
#include "base/Jose.h"

#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

// QByteArray::fromHex skips characters that are not hex digits, so a typo in a literal gives a
// shorter array rather than an error; the length-sensitive cases below depend on every literal
// being clean.
QByteArray fromHex(const char* hex)
{
    return QByteArray::fromHex(QByteArray(hex));
}

QByteArray b64u(const char* text)
{
    // The literals here are known to decode, so the result is unwrapped with value() directly
    // instead of being checked first.
    return base64UrlDecode(QByteArray(text)).value();
}

// Runs f and returns the kind of the CryptoError it throws. Any other exception type is not
// caught, so it propagates and fails the test on its own.
CryptoError::Kind kindOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const CryptoError& e) {
        return e.kind();
    }
    // When nothing is thrown the test is marked failed, and operationFailed is returned so the
    // caller's comparison with its expected kind fails too, unless that kind is operationFailed.
    ADD_FAILURE() << "no CryptoError thrown";
    return CryptoError::Kind::operationFailed;
}

// RFC 6979 appendix A.2.5: the P-256 key and its SHA-256 signature of "sample".
const char* const kRfc6979Private = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char* const kRfc6979X = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char* const kRfc6979Y = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The raw signature is r followed by s, 32 bytes each, 64 bytes in all, split over two literals
// that the compiler concatenates.
const char* const kRfc6979Signature = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
                                      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

TEST(Ecdsa, KnownKeyAndSignature)
{
    // fromRaw takes the 32-byte private scalar, and rawRepresentation has to return exactly those
    // bytes.
    const EcPrivateKey key = EcPrivateKey::fromRaw(fromHex(kRfc6979Private));
    EXPECT_EQ(key.rawRepresentation(), fromHex(kRfc6979Private));
    EXPECT_EQ(key.publicKey().x(), fromHex(kRfc6979X));
    EXPECT_EQ(key.publicKey().y(), fromHex(kRfc6979Y));
    // The uncompressed X9.63 encoding is the 0x04 tag byte followed by X and Y, 1 + 32 + 32 = 65
    // bytes.
    EXPECT_EQ(key.publicKey().x963Representation(), QByteArray(1, '\x04') + fromHex(kRfc6979X) + fromHex(kRfc6979Y));

    const EcPublicKey pub = EcPublicKey::fromCoordinates(fromHex(kRfc6979X), fromHex(kRfc6979Y));
    // A key built from coordinates alone has to compare equal to the one derived from the private
    // scalar.
    EXPECT_TRUE(pub == key.publicKey());
    EXPECT_TRUE(pub.isValidSignature(fromHex(kRfc6979Signature), "sample"));
    // Changing the last character of the message has to make the same signature fail.
    EXPECT_FALSE(pub.isValidSignature(fromHex(kRfc6979Signature), "samplf"));
    // The raw signature converted to DER verifies through the DER entry point, so the two forms
    // carry the same r and s.
    EXPECT_TRUE(pub.isValidDerSignature(ecdsaRawToDer(fromHex(kRfc6979Signature)), "sample"));
}

TEST(Ecdsa, SignsAndVerifiesOnlyWithTheSameKeyAndMessage)
{
    // Two independent random keys are used: one signs, and the other checks that verification
    // depends on the key.
    const EcPrivateKey key = EcPrivateKey::generate();
    const EcPrivateKey other = EcPrivateKey::generate();
    // If the two keys were ever equal, the check that the other key rejects the signature would
    // prove nothing, so the test stops.
    ASSERT_FALSE(key.publicKey() == other.publicKey());
    // The messages are empty, short and 100,000 bytes long, so signing is checked for zero-length
    // input as well as a large buffer.
    for (const QByteArray& message : {QByteArray(), QByteArray("hello"), QByteArray(100'000, 'z')}) {
        SCOPED_TRACE(message.size());
        const QByteArray signature = key.sign(message);
        // The raw signature length does not depend on message length; it is always
        // kP256RawSignatureSize.
        ASSERT_EQ(signature.size(), kP256RawSignatureSize);
        EXPECT_TRUE(key.publicKey().isValidSignature(signature, message));
        EXPECT_FALSE(other.publicKey().isValidSignature(signature, message));
        EXPECT_FALSE(key.publicKey().isValidSignature(signature, message + "!"));
        QByteArray flipped = signature;
        // XOR with 1 flips the lowest bit of byte 10, which lies inside r (bytes 0 to 31), so one
        // changed bit has to break verification.
        flipped[10] = static_cast<char>(flipped[10] ^ 1);
        EXPECT_FALSE(key.publicKey().isValidSignature(flipped, message));
        // Raw to DER and back has to give bytes that still verify, so the conversions lose nothing
        // in either direction.
        EXPECT_TRUE(key.publicKey().isValidSignature(ecdsaDerToRaw(ecdsaRawToDer(signature)), message));
        EXPECT_TRUE(key.publicKey().isValidDerSignature(key.signDer(message), message));
    }
    // Zero r and s never verify.
    EXPECT_FALSE(key.publicKey().isValidSignature(QByteArray(64, '\0'), "hello"));
    // A round trip through the raw scalar gives the same key.
    const EcPrivateKey again = EcPrivateKey::fromRaw(key.rawRepresentation());
    // Rebuilding from the raw scalar gives the same public key, and a signature made by the
    // rebuilt key verifies under the original.
    EXPECT_TRUE(again.publicKey() == key.publicKey());
    EXPECT_TRUE(key.publicKey().isValidSignature(again.sign("x"), "x"));
}

TEST(Ecdsa, RefusesUnusableKeys)
{
    // Each case below changes one thing about a valid point or scalar, and every one has to be
    // refused with invalidKey.
    const QByteArray x = fromHex(kRfc6979X);
    const QByteArray y = fromHex(kRfc6979Y);
    QByteArray offCurveY = y;
    // Flipping the lowest bit of y's last byte moves the point off the curve while keeping both
    // coordinates 32 bytes long.
    offCurveY[31] = static_cast<char>(offCurveY[31] ^ 1);
    // The field prime bounds coordinates and the group order bounds scalars. A coordinate equal to
    // the prime, or a scalar equal to the order, lies just outside the accepted range.
    const QByteArray fieldPrime = fromHex("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    const QByteArray order = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

    struct Case {
        const char* why;
        std::function<void()> build;
    };
    // Lengths must be exactly 32 bytes per coordinate or scalar. The identity (all zeros) and the
    // zero scalar are refused. X9.63 input needs the uncompressed prefix, so a 0x02 prefix or a
    // bare 64-byte x || y fails.
    const Case cases[] = {
        {"off-curve point", [&] { EcPublicKey::fromCoordinates(x, offCurveY); }},
        {"31-byte x", [&] { EcPublicKey::fromCoordinates(x.left(31), y); }},
        {"33-byte y", [&] { EcPublicKey::fromCoordinates(x, y + '\0'); }},
        {"all-zero point", [&] { EcPublicKey::fromCoordinates(QByteArray(32, '\0'), QByteArray(32, '\0')); }},
        {"coordinate equal to the field prime", [&] { EcPublicKey::fromCoordinates(fieldPrime, y); }},
        {"compressed prefix", [&] { EcPublicKey::fromX963(QByteArray(1, '\x02') + x + y); }},
        {"64-byte point", [&] { EcPublicKey::fromX963(x + y); }},
        {"zero scalar", [&] { EcPrivateKey::fromRaw(QByteArray(32, '\0')); }},
        {"scalar equal to the order", [&] { EcPrivateKey::fromRaw(order); }},
        {"31-byte scalar", [&] { EcPrivateKey::fromRaw(QByteArray(31, '\x01')); }},
    };
    // SCOPED_TRACE labels any failure with the case's description, since all cases share one
    // expectation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(kindOf(c.build), CryptoError::Kind::invalidKey);
    }
}

TEST(Ecdsa, RefusesMalformedSignatures)
{
    const EcPrivateKey key = EcPrivateKey::fromRaw(fromHex(kRfc6979Private));
    const QByteArray raw = fromHex(kRfc6979Signature);
    // The DER form of the known signature is the base that the malformed variants below are cut
    // from.
    const QByteArray der = ecdsaRawToDer(raw);
    QByteArray longForm = der;
    longForm.insert(1, '\x81'); // the same length written in long form is not DER
    struct Case {
        const char* why;
        std::function<void()> use;
    };
    // A wrong-length raw signature throws invalidSignatureFormat, while a well-formed but wrong
    // one only returns false; 63, 65 and 0 bytes all count as malformed. DER must be exact: no
    // trailing byte, no truncation, no long-form length. Raw bytes passed to the DER verifier are
    // rejected as unparseable.
    const Case cases[] = {
        {"63 raw bytes", [&] { key.publicKey().isValidSignature(raw.left(63), "sample"); }},
        {"65 raw bytes", [&] { key.publicKey().isValidSignature(raw + '\0', "sample"); }},
        {"empty raw", [&] { key.publicKey().isValidSignature(QByteArray(), "sample"); }},
        {"DER with a trailing byte", [&] { ecdsaDerToRaw(der + '\0'); }},
        {"truncated DER", [&] { ecdsaDerToRaw(der.left(der.size() - 1)); }},
        {"DER length in long form", [&] { ecdsaDerToRaw(longForm); }},
        {"raw given as DER", [&] { key.publicKey().isValidDerSignature(raw, "sample"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(kindOf(c.use), CryptoError::Kind::invalidSignatureFormat);
    }
}

// RFC 7515 appendix A.3: an ES256 compact JWS and its key.
TEST(Jose, VerifiesTheRfc7515Example)
{
    // The three base64url parts are header, payload and signature, joined by dots; the literal is
    // split over lines only for width.
    const QByteArray token = "eyJhbGciOiJFUzI1NiJ9"
                             ".eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
                             ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
    // The example's private scalar and public coordinates are given in base64url, as a JWK carries
    // them.
    const EcPrivateKey key = EcPrivateKey::fromRaw(b64u("jpqRasXFhC-DHYmuR0100qnzLL8-5bO0J2rXV6-F9YH"));
    const EcPublicKey pub = EcPublicKey::fromCoordinates(b64u("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"),
                                                         b64u("x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"));
    // The published public key has to match the one derived from the published private scalar.
    EXPECT_TRUE(pub == key.publicKey());

    // split yields the three encoded parts without decoding them; has_value() is false when the
    // token does not have exactly three parts.
    const auto jws = CompactJws::split(token);
    ASSERT_TRUE(jws.has_value());
    // Only the header is decoded here, to show that split keeps each part's text intact.
    EXPECT_EQ(base64UrlDecode(jws->header), QByteArray(R"({"alg":"ES256"})"));
    // The signing input is the still-encoded header, a dot and the still-encoded payload, so the
    // signature is checked over the token's own bytes.
    EXPECT_TRUE(pub.isValidSignature(base64UrlDecode(jws->signature).value(), jws->signingInput()));

    // The JWK is compact JSON with keys in the order crv, kty, x, y, and coordinates in unpadded
    // base64url.
    EXPECT_EQ(publicKeyJWK(pub), QByteArray(R"({"crv":"P-256","kty":"EC",)"
                                            R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
                                            R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})"));

    // A token we sign the same way verifies under the same rules.
    const QByteArray ours = signCompactJwsES256(R"({"alg":"ES256"})", R"({"a":1})", key);
    // A token produced by signCompactJwsES256 has to split the same way as the published one.
    const auto ourJws = CompactJws::split(ours);
    ASSERT_TRUE(ourJws.has_value());
    // 64 signature bytes in unpadded base64url take ceil(64 × 4 / 3) = 86 characters, so the
    // signature was emitted in raw r||s form, not DER.
    EXPECT_EQ(ourJws->signature.size(), 86);
    EXPECT_TRUE(pub.isValidSignature(base64UrlDecode(ourJws->signature).value(), ourJws->signingInput()));
}

// A valid token has exactly two dots, and its parts may be empty.
TEST(Jose, SplitKeepsEmptyPiecesAndNeedsExactlyThree)
{
    const auto empty = CompactJws::split("a..c");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->header, "a");
    EXPECT_EQ(empty->payload, "");
    EXPECT_EQ(empty->signature, "c");
    // The signing input for "a..c" is "a." because it is header + "." + payload, and the payload
    // is empty.
    EXPECT_EQ(empty->signingInput(), "a.");
    EXPECT_TRUE(CompactJws::split("..").has_value());
    // These have 1, 1, 2, 4, 4 and 4 parts respectively ("..." and "a.b.c." each have a fourth,
    // empty, part), so each one is refused.
    for (const char* token : {"", "abc", "a.b", "a.b.c.d", "...", "a.b.c."}) {
        SCOPED_TRACE(token);
        EXPECT_FALSE(CompactJws::split(QByteArray(token)).has_value());
    }
}

} // namespace
} // namespace kavro
