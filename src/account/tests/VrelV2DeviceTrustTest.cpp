/*
 * Tests the device-trust checks: verifying a signed device credential against an issuer key, an
 * account and a clock; reading the issuer key from a setting or an environment variable; and
 * building and verifying the account-proof transcript one device signs for another. The fixture
 * mints credentials with a test issuer key through CredentialMinter and runs every check through
 * outcomeOf. outcomeOf folds a normal return or a thrown error into one Outcome value, so table
 * rows compare a single enum. Table loops wrap each row in SCOPED_TRACE so a failing row names
 * itself. The environment test saves and restores the variable it changes.
 */
#include "account/VrelV2DeviceTrust.h"

#include "base/Crypto.h"
#include "base/Jose.h"
#include "base/Json.h"
#include "testing/CredentialMinter.h"

#include <gtest/gtest.h>

#include <QtCore/QSet>

#include <cstring>
#include <functional>
#include <limits>

namespace kavro {
namespace {

namespace trust = VrelV2DeviceTrust;
using Kind = trust::Failure::Kind;
using Json = nlohmann::ordered_json;
using kavro::testing::CredentialMinter;

// What a check ended with: returned, a Failure case, or one of the library
// errors that pass through unchanged.
enum class Outcome {
    ok,
    malformed,
    invalidSignature,
    expired,
    wrongAccount,
    invalidKey,
    decodingError,   // JSON parser or claims decoder
    signatureFormat, // CryptoError::Kind::invalidSignatureFormat
    keyFormat,       // CryptoError::Kind::invalidKey
};

// Gives each Outcome a printable name so table loops can use EXPECT_STREQ and show readable
// outcomes on a mismatch; "?" is reached only for a value outside the enum.
const char* name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::malformed: return "malformed";
    case Outcome::invalidSignature: return "invalidSignature";
    case Outcome::expired: return "expired";
    case Outcome::wrongAccount: return "wrongAccount";
    case Outcome::invalidKey: return "invalidKey";
    case Outcome::decodingError: return "decodingError";
    case Outcome::signatureFormat: return "signatureFormat";
    case Outcome::keyFormat: return "keyFormat";
    }
    return "?";
}

// Runs check once and turns its ending into an Outcome. Failure kinds map one to one,
// DecodingError maps to decodingError, and only two CryptoError kinds have their own outcomes.
// Catch clauses are tried in order, so the specific types have to come before std::exception or
// that clause would take them first.
Outcome outcomeOf(const std::function<void()>& check)
{
    try {
        check();
        return Outcome::ok;
    } catch (const trust::Failure& failure) {
        switch (failure.kind()) {
        case Kind::malformed: return Outcome::malformed;
        case Kind::invalidSignature: return Outcome::invalidSignature;
        case Kind::expired: return Outcome::expired;
        case Kind::wrongAccount: return Outcome::wrongAccount;
        case Kind::invalidKey: return Outcome::invalidKey;
        // wrongPeer leaves the switch so it reaches the ADD_FAILURE below and then the final
        // return.
        case Kind::wrongPeer: break;
        }
        ADD_FAILURE() << "wrongPeer is never raised by these checks";
    } catch (const DecodingError&) {
        return Outcome::decodingError;
    } catch (const CryptoError& error) {
        if (error.kind() == CryptoError::Kind::invalidSignatureFormat)
            return Outcome::signatureFormat;
        if (error.kind() == CryptoError::Kind::invalidKey)
            return Outcome::keyFormat;
        ADD_FAILURE() << "unexpected CryptoError: " << error.what();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected exception: " << error.what();
    }
    // Reached only after an ADD_FAILURE, so ok here does not hide an error; the test has already
    // failed.
    return Outcome::ok;
}

// Whole seconds since the epoch used as the credential's iat and as the truncated clock; the
// time-window rows are offsets from it.
constexpr qint64 kT = 1'000'000;
const QString kAccount = QStringLiteral("account-7f3a");
const QString kDevice = QStringLiteral("5E1F1D8C-4D0B-4C53-9A55-2B1B1E7B8C21");

std::string b64u(const QByteArray& bytes)
{
    return base64UrlEncode(bytes).toStdString();
}

class DeviceTrustTest : public ::testing::Test {
protected:
    // The clock reads a fraction into second kT: T is truncated to kT.
    const Date now = Date::fromTimeIntervalSince1970(double(kT) + 0.9);
    CredentialMinter minter;
    // gtest builds a new fixture for each test, so every test signs and checks with a freshly
    // generated device key.
    const EcPrivateKey deviceKey = EcPrivateKey::generate();

    CredentialMinter::Claims claims() const
    {
        // The valid claims have iat kT and exp kT + 86,400, as the first test asserts.
        return CredentialMinter::validClaims(kAccount, kDevice, deviceKey.publicKey(), kT);
    }

    Json payload() const { return CredentialMinter::claimsJson(claims()); }

    // The pieces of a valid credential, to be recombined by hand.
    QList<QByteArray> pieces() const { return minter.mint(claims()).toLatin1().split('.'); }

    // Only the token and the expected account vary between calls; the clock is the fixture's now
    // and the key is always the fixture minter's issuer key.
    Outcome verify(const QString& token, const QString& account = kAccount) const
    {
        return outcomeOf([&] { trust::verifyCredential(token, account, now, minter.issuerKey()); });
    }
};

TEST_F(DeviceTrustTest, AcceptsAValidCredentialAndReturnsItsClaims)
{
    const QString token = minter.mint(claims());
    const VrelV2DeviceCredential credential = trust::verifyCredential(token, kAccount, now, minter.issuerKey());
    EXPECT_EQ(credential.accountID, kAccount);
    EXPECT_EQ(credential.deviceID, kDevice);
    EXPECT_EQ(credential.sub, kDevice);
    EXPECT_EQ(credential.iss, QString::fromLatin1(trust::kIssuer));
    EXPECT_EQ(credential.aud, QString::fromLatin1(trust::kAudience));
    EXPECT_EQ(credential.iat, kT);
    EXPECT_EQ(credential.exp, kT + 86'400);
    EXPECT_EQ(credential.publicKey.kty, "EC");
    EXPECT_EQ(credential.publicKey.crv, "P-256");
    // Rebuilds a key from the credential's base64url coordinates and checks it is the device key
    // the claims were minted with.
    EXPECT_TRUE(trust::publicKey(credential.publicKey.x, credential.publicKey.y) == deviceKey.publicKey());

    // Unknown header keys and claims are ignored; padded base64url pieces are
    // accepted; the placeholder issuer key is not the test issuer's.
    Json header = CredentialMinter::validHeader();
    // "cty" is unknown but string-valued; the table shows that a number, boolean, null or object
    // header member is refused, whatever its name.
    header["cty"] = "x";
    Json body = payload();
    body["extra"] = Json::array({1, 2});
    EXPECT_EQ(verify(minter.mint(header, body)), Outcome::ok);
    // The same well-formed token fails only at the signature when checked against the placeholder
    // key, so the outcome is invalidSignature, not malformed.
    EXPECT_EQ(outcomeOf([&] { trust::verifyCredential(token, kAccount, now, trust::placeholderIssuerKey()); }),
              Outcome::invalidSignature);
}

TEST_F(DeviceTrustTest, SizeCapCountsUtf8BytesBeforeAnyParsing)
{
    // Grow an ignored header member and an ignored claim until the whole
    // token is exactly the size wanted; the token is otherwise valid.
    auto tokenOfSize = [&](qsizetype size) -> QString {
        // Unpadded base64url turns n bytes into ceil(4n/3) characters, so one more padding byte
        // can add two characters and skip a length. Varying the header padding as well shifts the
        // total, letting the search reach each exact size near 8,192.
        for (int headerPad = 0; headerPad < 4; ++headerPad) {
            for (int payloadPad = 5500; payloadPad < 6300; ++payloadPad) {
                Json header = CredentialMinter::validHeader();
                header["pad"] = std::string(headerPad, 'h');
                Json body = payload();
                body["pad"] = std::string(payloadPad, 'p');
                const QString token = minter.mint(header, body);
                // The token is all ASCII, so its UTF-8 size equals its character count here.
                if (token.toUtf8().size() == size)
                    return token;
            }
        }
        ADD_FAILURE() << "no token of " << size << " bytes";
        return {};
    };
    // The cap is inclusive: 8,192 bytes passes and 8,193 bytes is malformed.
    EXPECT_EQ(verify(tokenOfSize(8192)), Outcome::ok);
    EXPECT_EQ(verify(tokenOfSize(8193)), Outcome::malformed);
    // 4,097 two-byte characters are 8,194 UTF-8 bytes.
    EXPECT_EQ(verify(QString(4097, QChar(0x00e9))), Outcome::malformed);
}

TEST_F(DeviceTrustTest, RefusesBrokenAndForgedCredentials)
{
    const QList<QByteArray> valid = pieces();
    const QByteArray& h = valid[0];
    const QByteArray& p = valid[1];
    const QByteArray& s = valid[2];
    // Pieces are base64url and so ASCII; Latin-1 keeps them byte for byte.
    auto join = [](std::initializer_list<QByteArray> parts) {
        QByteArrayList list(parts);
        return QString::fromLatin1(list.join('.'));
    };
    // The three helpers each change one part (header JSON, payload JSON or typed claims) and then
    // sign again with the fixture minter, so the signature stays valid and only the changed part
    // can fail.
    auto withHeader = [&](const std::function<void(Json&)>& change) {
        Json header = CredentialMinter::validHeader();
        change(header);
        return minter.mint(header, payload());
    };
    auto withPayload = [&](const std::function<void(Json&)>& change) {
        Json body = payload();
        change(body);
        return minter.mint(CredentialMinter::validHeader(), body);
    };
    auto withClaims = [&](const std::function<void(CredentialMinter::Claims&)>& change) {
        CredentialMinter::Claims c = claims();
        change(c);
        return minter.mint(c);
    };
    // A second minter; tokens it signs are expected to fail the signature check against the
    // fixture minter's issuer key.
    const CredentialMinter otherIssuer;
    // A valid token whose header piece then gets the "=" padding it was
    // signed without: the piece decodes the same, but the signing input is
    // taken as it appears in the token.
    auto paddedHeaderPiece = [&] {
        Json header = CredentialMinter::validHeader();
        // Grows the ignored member until the header JSON length is not a multiple of 3. Only then
        // does its unpadded base64url length leave a remainder, so "=" can be added.
        for (std::string pad;; pad += 'x') {
            header["pad"] = pad;
            if (header.dump().size() % 3 != 0)
                break;
        }
        QList<QByteArray> parts = minter.mint(header, payload()).toLatin1().split('.');
        // For example, a 100-byte header gives 134 characters, 134 % 4 = 2, so two "=" are
        // appended and the piece becomes 136 characters.
        while (parts[0].size() % 4 != 0)
            parts[0].append('=');
        return QString::fromLatin1(parts.join('.'));
    };
    // No byte count encodes to a base64 length with remainder 1 modulo 4, so strict decoding has
    // to refuse such a piece. 'A' is appended until that length is reached.
    auto remainderOfOne = [](QByteArray piece) {
        while (piece.size() % 4 != 1)
            piece.append('A');
        return piece;
    };
    // The raw 64-byte signature; the wrong-length and DER rows are built from it.
    const QByteArray validSignature = base64UrlDecode(s).value();

    // Each row is a token and the single outcome expected. Rows that break two rules at once fix
    // which check wins. "empty header piece" gives decodingError but "empty payload piece,
    // signature of another input" gives invalidSignature, so the header is decoded before the
    // signature is checked and the claims after it. After that, issuer, audience and subject come
    // before the time window, which comes before the account, which comes before the device key.
    struct Case {
        const char* what;
        QString token;
        Outcome expected;
    };
    // Time rows with now at kT + 0.9 seconds. iat may be up to 60 seconds after kT (T+60 passes,
    // T+61 is expired). exp must be after kT (exp kT is expired, kT + 1 passes). iat must be
    // before exp. exp − iat may be at most 604,800 seconds, seven days, one second more being
    // expired.
    const Case cases[] = {
        // Shape.
        {"one dot", join({h, p}), Outcome::malformed},
        {"three dots", join({h, p, s, QByteArray()}), Outcome::malformed},
        {"four pieces", join({h, p, s, s}), Outcome::malformed},
        {"empty token", QString(), Outcome::malformed},
        {"empty header piece", join({QByteArray(), p, s}), Outcome::decodingError},
        {"empty payload piece, signature of another input", join({h, QByteArray(), s}), Outcome::invalidSignature},
        {"empty payload piece, signed", minter.mintBytes(QByteArray::fromStdString(CredentialMinter::validHeader().dump()), QByteArray()), Outcome::decodingError},
        {"empty signature piece", join({h, p, QByteArray()}), Outcome::signatureFormat},
        // Strict base64url.
        {"header with a space", join({h.left(4) + " " + h.mid(4), p, s}), Outcome::malformed},
        {"header with a line break", join({h + "\n", p, s}), Outcome::malformed},
        {"payload with a remainder of one", join({h, remainderOfOne(p), s}), Outcome::malformed},
        {"payload with a character outside the alphabet", join({h, p.left(8) + "*" + p.mid(9), s}), Outcome::malformed},
        {"signature with padding in the middle", join({h, p, s.left(40) + "=" + s.mid(41)}), Outcome::malformed},
        // Header.
        {"header that is not JSON", join({base64UrlEncode("{alg:ES256}"), p, s}), Outcome::decodingError},
        {"header that is a JSON text", join({base64UrlEncode("\"ES256\""), p, s}), Outcome::decodingError},
        {"header that is an array", join({base64UrlEncode("[\"ES256\"]"), p, s}), Outcome::malformed},
        {"header with a number", withHeader([](Json& j) { j["n"] = 1; }), Outcome::malformed},
        {"header with a boolean", withHeader([](Json& j) { j["b"] = true; }), Outcome::malformed},
        {"header with null", withHeader([](Json& j) { j["z"] = nullptr; }), Outcome::malformed},
        {"header with an object", withHeader([](Json& j) { j["o"] = Json::object(); }), Outcome::malformed},
        {"alg none", withHeader([](Json& j) { j["alg"] = "none"; }), Outcome::malformed},
        {"alg in lower case", withHeader([](Json& j) { j["alg"] = "es256"; }), Outcome::malformed},
        {"alg HS256", withHeader([](Json& j) { j["alg"] = "HS256"; }), Outcome::malformed},
        {"alg ES384", withHeader([](Json& j) { j["alg"] = "ES384"; }), Outcome::malformed},
        {"alg missing", withHeader([](Json& j) { j.erase("alg"); }), Outcome::malformed},
        {"alg as a number", withHeader([](Json& j) { j["alg"] = 256; }), Outcome::malformed},
        {"wrong kid", withHeader([](Json& j) { j["kid"] = "kavrovrel-device-ca-2"; }), Outcome::malformed},
        {"kid missing", withHeader([](Json& j) { j.erase("kid"); }), Outcome::malformed},
        {"typ jwt", withHeader([](Json& j) { j["typ"] = "jwt"; }), Outcome::malformed},
        {"typ JWS", withHeader([](Json& j) { j["typ"] = "JWS"; }), Outcome::malformed},
        {"typ missing", withHeader([](Json& j) { j.erase("typ"); }), Outcome::malformed},
        // Signature.
        {"signed by another key", otherIssuer.mint(claims()), Outcome::invalidSignature},
        {"signed by another key and expired",
         otherIssuer.mint(CredentialMinter::Claims{kAccount, kDevice, trust::kIssuer, trust::kAudience, kDevice, 1, 2,
                                                   CredentialMinter::jwk(deviceKey.publicKey())}),
         Outcome::invalidSignature},
        {"payload changed after signing", join({h, base64UrlEncode(QByteArray::fromStdString(payload().dump() + " ")), s}), Outcome::invalidSignature},
        {"header piece given its padding", paddedHeaderPiece(), Outcome::invalidSignature},
        {"63-byte signature", join({h, p, base64UrlEncode(validSignature.left(63))}), Outcome::signatureFormat},
        {"65-byte signature", join({h, p, base64UrlEncode(validSignature + '\0')}), Outcome::signatureFormat},
        {"DER signature", join({h, p, base64UrlEncode(ecdsaRawToDer(validSignature))}), Outcome::signatureFormat},
        {"zero signature", join({h, p, base64UrlEncode(QByteArray(64, '\0'))}), Outcome::invalidSignature},
        // Claims.
        {"claims missing exp", withPayload([](Json& j) { j.erase("exp"); }), Outcome::decodingError},
        {"claims missing publicKey.y", withPayload([](Json& j) { j["publicKey"].erase("y"); }), Outcome::decodingError},
        {"iat as text", withPayload([](Json& j) { j["iat"] = "1000000"; }), Outcome::decodingError},
        {"iat with a fraction", withPayload([](Json& j) { j["iat"] = 1000000.5; }), Outcome::decodingError},
        {"accountID as a number", withPayload([](Json& j) { j["accountID"] = 7; }), Outcome::decodingError},
        {"claims as an array", minter.mint(CredentialMinter::validHeader(), Json::array({payload()})), Outcome::decodingError},
        {"claims not JSON", minter.mintBytes(CredentialMinter::validHeader().dump().c_str(), "{"), Outcome::decodingError},
        {"other issuer", withClaims([](auto& c) { c.iss = "vrelv3"; }), Outcome::malformed},
        {"other audience", withClaims([](auto& c) { c.aud = "kavrovrel-Device"; }), Outcome::malformed},
        {"other subject", withClaims([](auto& c) { c.sub = kDevice.toLower(); }), Outcome::malformed},
        {"other issuer and expired", withClaims([](auto& c) { c.iss = "x"; c.exp = kT; }), Outcome::malformed},
        // Time window at T = 1,000,000.
        {"iat T+60", withClaims([](auto& c) { c.iat = kT + 60; }), Outcome::ok},
        {"iat T+61", withClaims([](auto& c) { c.iat = kT + 61; }), Outcome::expired},
        {"exp T", withClaims([](auto& c) { c.iat = kT - 10; c.exp = kT; }), Outcome::expired},
        {"exp T+1", withClaims([](auto& c) { c.iat = kT - 10; c.exp = kT + 1; }), Outcome::ok},
        {"iat equal to exp", withClaims([](auto& c) { c.iat = kT + 30; c.exp = kT + 30; }), Outcome::expired},
        {"iat after exp", withClaims([](auto& c) { c.iat = kT + 30; c.exp = kT + 20; }), Outcome::expired},
        {"seven days", withClaims([](auto& c) { c.iat = kT - 100; c.exp = kT - 100 + 604'800; }), Outcome::ok},
        {"seven days and a second", withClaims([](auto& c) { c.iat = kT - 100; c.exp = kT - 100 + 604'801; }), Outcome::expired},
        {"extreme iat and exp", withClaims([](auto& c) { c.iat = std::numeric_limits<qint64>::min(); c.exp = std::numeric_limits<qint64>::max(); }), Outcome::expired},
        {"expired and wrong account", withClaims([](auto& c) { c.accountID = "other"; c.exp = kT; c.iat = kT - 5; }), Outcome::expired},
        // Account.
        {"another account", withClaims([](auto& c) { c.accountID = "account-7f3b"; }), Outcome::wrongAccount},
        {"account in other letter case", withClaims([](auto& c) { c.accountID = kAccount.toUpper(); }), Outcome::wrongAccount},
        {"another account and a bad key", withClaims([](auto& c) { c.accountID = "x"; c.publicKey["crv"] = "P-384"; }), Outcome::wrongAccount},
        // Key.
        {"kty RSA", withClaims([](auto& c) { c.publicKey["kty"] = "RSA"; }), Outcome::invalidKey},
        {"crv P-384", withClaims([](auto& c) { c.publicKey["crv"] = "P-384"; }), Outcome::invalidKey},
        {"crv secp256k1", withClaims([](auto& c) { c.publicKey["crv"] = "secp256k1"; }), Outcome::invalidKey},
        {"crv in lower case", withClaims([](auto& c) { c.publicKey["crv"] = "p-256"; }), Outcome::invalidKey},
        {"31-byte x", withClaims([&](auto& c) { c.publicKey["x"] = b64u(deviceKey.publicKey().x().left(31)); }), Outcome::invalidKey},
        {"33-byte y", withClaims([&](auto& c) { c.publicKey["y"] = b64u(deviceKey.publicKey().y() + '\0'); }), Outcome::invalidKey},
        {"x not base64url", withClaims([](auto& c) { c.publicKey["x"] = "not base64"; }), Outcome::invalidKey},
        {"off-curve point", withClaims([&](auto& c) {
             // Flipping the lowest bit of y gives a point that is almost surely off the curve for
             // that x.
             QByteArray y = deviceKey.publicKey().y();
             y[31] = char(y[31] ^ 1);
             // Lengths, kty and crv are refused as the Failure invalidKey, but this point fails as
             // a CryptoError of kind invalidKey, i.e. Outcome::keyFormat, so the on-curve test
             // comes from the key construction.
             c.publicKey["y"] = b64u(y);
         }), Outcome::keyFormat},
    };
    // One fixture verifies every row; each token was built when the array was initialised, before
    // the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(name(verify(c.token)), name(c.expected));
    }
}

// trust::publicKey is looser than token pieces: padded standard Base64 coordinates decode. An
// empty coordinate or a trailing line break is refused as invalidKey, where a line break in a
// token piece is malformed.
TEST_F(DeviceTrustTest, PublicKeyFromCoordinates)
{
    const QByteArray x = deviceKey.publicKey().x();
    const QByteArray y = deviceKey.publicKey().y();
    EXPECT_TRUE(trust::publicKey(QString::fromLatin1(base64UrlEncode(x)), QString::fromLatin1(base64UrlEncode(y)))
                == deviceKey.publicKey());
    // Padded and standard-alphabet coordinates decode too.
    EXPECT_TRUE(trust::publicKey(QString::fromLatin1(base64Encode(x)), QString::fromLatin1(base64Encode(y)))
                == deviceKey.publicKey());
    EXPECT_EQ(outcomeOf([&] { trust::publicKey(QString(), QString::fromLatin1(base64UrlEncode(y))); }), Outcome::invalidKey);
    EXPECT_EQ(outcomeOf([&] { trust::publicKey(QString::fromLatin1(base64UrlEncode(x)), QString::fromLatin1(base64UrlEncode(y) + "\n")); }),
              Outcome::invalidKey);
}

TEST(DeviceTrustFixedValues, HaveTheirFormsAndThePlaceholderIssuerKeyHasNoKnownPrivateKey)
{
    // Pins each constant's length. 43 characters is the unpadded base64url form of 32 bytes: 30
    // bytes give 40 characters and the last 2 bytes give 3.
    EXPECT_EQ(std::strlen(trust::kIssuerKeyIdentifier), 21u);
    EXPECT_EQ(std::strlen(trust::kIssuer), 6u);
    EXPECT_EQ(std::strlen(trust::kAudience), 16u);
    EXPECT_EQ(std::strlen(trust::kAccountProofLabel), 22u);
    EXPECT_EQ(std::strlen(trust::kPlaceholderIssuerKeyX), 43u);
    EXPECT_EQ(std::strlen(trust::kPlaceholderIssuerKeyY), 43u);

    const EcPublicKey& key = trust::placeholderIssuerKey();
    // Two calls return the same object, so the key is built once and then reused.
    EXPECT_EQ(&key, &trust::placeholderIssuerKey()) << "built once";
    EXPECT_EQ(base64UrlEncode(key.x()), QByteArray(trust::kPlaceholderIssuerKeyX));
    EXPECT_EQ(base64UrlEncode(key.y()), QByteArray(trust::kPlaceholderIssuerKeyY));
    // x is a hash output, so nobody chose the point for a known private key.
    EXPECT_EQ(key.x(), sha256(QByteArray(trust::kPlaceholderIssuerKeyLabel) + '\0'));
}

// parseIssuerKey accepts a JWK, including one with extra kid and use members, or standard Base64
// of a 65-byte X9.63 point, with surrounding whitespace trimmed. Everything else throws
// IssuerKeyError.
TEST(DeviceTrustIssuerKey, SettingIsAJwkOrAnX963PointAndNothingElse)
{
    const EcPublicKey issuer = EcPrivateKey::generate().publicKey();
    const QString x = QString::fromLatin1(base64UrlEncode(issuer.x()));
    const QString y = QString::fromLatin1(base64UrlEncode(issuer.y()));
    // 65 bytes encode to 88 Base64 characters ending in a single "=": 63 bytes give 84 characters
    // and the last 2 bytes give "xxx=". Dropping that "=" is the "unpadded Base64" row below.
    const QString point = QString::fromLatin1(base64Encode(issuer.x963Representation()));
    const QString source = QStringLiteral("the test setting");
    for (const QString& accepted :
         {QString::fromLatin1(publicKeyJWK(issuer)), point, QStringLiteral("  ") + point + QStringLiteral("\n"),
          QStringLiteral(R"({"kty":"EC","crv":"P-256","x":"%1","y":"%2","kid":"kavrovrel-device-ca-1","use":"sig"})")
              .arg(x, y)}) {
        SCOPED_TRACE(accepted.toStdString());
        EXPECT_TRUE(trust::parseIssuerKey(accepted, source) == issuer);
    }

    // A point off the curve: y + 1 (mod nothing; the result is off the curve
    // with overwhelming probability and checked below).
    QByteArray offY = issuer.y();
    offY[31] = static_cast<char>(offY[31] ^ 1);
    QByteArray offPoint = issuer.x963Representation();
    // Byte 64 is the last byte of y in the point (one prefix byte, 32 of x, 32 of y), so this is
    // the same flip as offY.
    offPoint[64] = static_cast<char>(offPoint[64] ^ 1);
    // A P-384 key in both forms: 48-byte coordinates, 97-byte point.
    const QString p384x = QString::fromLatin1(base64UrlEncode(QByteArray(48, '\x01')));
    // Prefix byte plus x with prefix 0x02 is the 33-byte compressed form; it is refused for its
    // length, not for its prefix.
    QByteArray compressed = issuer.x963Representation().left(33);
    compressed[0] = '\x02';
    struct Case {
        const char* name;
        QString text;
        const char* reason;
    };
    // Each row gives a fragment that the error message has to contain. All messages share one
    // opening that names the source passed in.
    const QList<Case> refused = {
        {"not a key", QStringLiteral("issuer"), "neither a JSON Web Key nor Base64 text"},
        {"broken JSON", QStringLiteral(R"({"kty":"EC",)"), "not a JSON Web Key"},
        {"JSON array", QStringLiteral("{]"), "not a JSON Web Key"},
        {"RSA key", QStringLiteral(R"({"kty":"RSA","n":"AQAB","e":"AQAB"})"), "key type is not \"EC\""},
        {"P-384 JWK", QStringLiteral(R"({"kty":"EC","crv":"P-384","x":"%1","y":"%1"})").arg(p384x), "curve is not P-256"},
        {"missing y", QStringLiteral(R"({"kty":"EC","crv":"P-256","x":"%1"})").arg(x), "lacks"},
        {"truncated coordinate", QStringLiteral(R"({"kty":"EC","crv":"P-256","x":"%1","y":"%2"})").arg(x.left(40), y),
         "not 32 bytes"},
        {"JWK off the curve",
         QStringLiteral(R"({"kty":"EC","crv":"P-256","x":"%1","y":"%2"})").arg(x, QString::fromLatin1(base64UrlEncode(offY))),
         "not on the P-256 curve"},
        {"private JWK",
         QStringLiteral(R"({"kty":"EC","crv":"P-256","x":"%1","y":"%2","d":"%1"})").arg(x, y), "private key"},
        {"point off the curve", QString::fromLatin1(base64Encode(offPoint)), "not on the P-256 curve"},
        {"truncated point", QString::fromLatin1(base64Encode(issuer.x963Representation().left(64))),
         "not a 65-byte uncompressed"},
        {"compressed point", QString::fromLatin1(base64Encode(compressed)), "not a 65-byte uncompressed"},
        {"P-384 point", QString::fromLatin1(base64Encode(QByteArray(1, '\x04') + QByteArray(96, '\x01'))),
         "not a 65-byte uncompressed"},
        {"unpadded Base64", point.left(point.size() - 1), "neither"},
    };
    // A refused text has to throw IssuerKeyError. Returning records "accepted", and any other
    // exception escapes and fails the test.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            trust::parseIssuerKey(c.text, source);
            ADD_FAILURE() << "accepted";
        } catch (const trust::IssuerKeyError& error) {
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("The device issuer key in the test setting cannot be used: ")))
                << error.message().toStdString();
            EXPECT_TRUE(error.message().contains(QLatin1String(c.reason))) << error.message().toStdString();
        }
    }
}

TEST(DeviceTrustIssuerKey, EnvironmentOverridesTheFailClosedDefault)
{
    const char* name = trust::kIssuerKeyEnvironmentVariable;
    EXPECT_EQ(QByteArray(name), QByteArray("KAVRO_VREL_DEVICE_ISSUER_KEY"));
    // Both the value and whether the variable was set are kept, because a set but empty variable
    // is restored differently from an unset one.
    const QByteArray saved = qgetenv(name);
    const bool wasSet = qEnvironmentVariableIsSet(name);

    qunsetenv(name);
    // With nothing set, the configured key is the placeholder, whose x is a hash output (checked
    // above), so by default credentials are checked against a key no one is expected to hold.
    EXPECT_TRUE(trust::configuredIssuerKey() == trust::placeholderIssuerKey()) << "the build configures no key";

    const EcPublicKey issuer = EcPrivateKey::generate().publicKey();
    qputenv(name, base64Encode(issuer.x963Representation()));
    // The setting is read on each call: the change made just above is seen without any reset.
    EXPECT_TRUE(trust::configuredIssuerKey() == issuer);

    // A JWK with only kty lacks the curve and coordinates, so reading it throws, and the message
    // names the environment variable as its source.
    qputenv(name, "{\"kty\":\"EC\"}");
    try {
        trust::configuredIssuerKey();
        ADD_FAILURE() << "a malformed setting was taken";
    } catch (const trust::IssuerKeyError& error) {
        EXPECT_TRUE(error.message().contains(QLatin1String("KAVRO_VREL_DEVICE_ISSUER_KEY"))) << "names where it came from";
    }

    // Restores the variable so later tests in the same process see the environment they started
    // with.
    if (wasSet)
        qputenv(name, saved);
    else
        qunsetenv(name);
}

TEST(DeviceTrustFailure, IsEquatableAndHashableByCase)
{
    const trust::Failure a(Kind::expired);
    EXPECT_TRUE(a == trust::Failure(Kind::expired));
    EXPECT_FALSE(a == trust::Failure(Kind::malformed));
    // Three inserts with two equal expired Failures leave two elements, so hashing and equality
    // both go by kind only.
    QSet<trust::Failure> set{a, trust::Failure(Kind::expired), trust::Failure(Kind::wrongPeer)};
    EXPECT_EQ(set.size(), 2);
}

// ---- Account proofs ---------------------------------------------------------

TEST(AccountProofTranscript, GoldenBytes)
{
    // 32 zero bytes are 43 "A"s plus "=" in standard Base64, as in the expected text.
    const QByteArray zeros(32, '\0');
    // The transcript is compact JSON with keys in sorted order and nonces in padded standard
    // Base64. It is compared byte for byte, because any change to order, spacing or escaping
    // changes the signed bytes and so every proof.
    EXPECT_EQ(trust::accountProofTranscript("device-A", "device-B", zeros, zeros),
              QByteArray(R"({"protocol":"kavro-account-proof-v1","receiver":"device-B",)"
                         R"("receiverNonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
                         R"("sender":"device-A","senderNonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"));

    // Every "/" of a value is written "\/": 32 bytes of 0xff are 42 solidi
    // then "8=" in Base64.
    const QByteArray ones(32, '\xff');
    const QByteArray escapedOnes = QByteArray(42, '/').replace("/", "\\/") + "8=";
    QByteArray nonce = zeros;
    nonce[0] = '\xfc'; // "/A..."
    // Identifiers are escaped the same way as nonces: "/" in "a/b" becomes "\/" and the quote in
    // "c\"d" is backslash-escaped.
    EXPECT_EQ(trust::accountProofTranscript("a/b", "c\"d", nonce, ones),
              QByteArray(R"({"protocol":"kavro-account-proof-v1","receiver":"c\"d","receiverNonce":")") + escapedOnes
                  + R"(","sender":"a\/b","senderNonce":"\/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
}

TEST(AccountProofTranscript, RefusesEqualIdentifiersAndWrongNonceSizes)
{
    const QByteArray n(32, 'n');
    struct Case {
        const char* what;
        QString sender;
        QString receiver;
        QByteArray senderNonce;
        QByteArray receiverNonce;
    };
    // Each row has to fail as the Failure malformed: identifiers have to differ and both nonces
    // have to be exactly 32 bytes.
    const Case cases[] = {
        {"sender equal to receiver", "dev", "dev", n, n},
        {"both empty", "", "", n, n},
        {"31-byte sender nonce", "a", "b", n.left(31), n},
        {"33-byte receiver nonce", "a", "b", n, n + 'x'},
        {"empty nonce", "a", "b", QByteArray(), n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcomeOf([&] { trust::accountProofTranscript(c.sender, c.receiver, c.senderNonce, c.receiverNonce); }),
                  Outcome::malformed);
    }
    // Identifiers that differ only in letter case are different devices.
    EXPECT_NO_THROW(trust::accountProofTranscript("dev", "DEV", n, n));
}

TEST_F(DeviceTrustTest, AccountProofVerifiesOnlyForItsOwnTranscriptAndKey)
{
    const VrelV2DeviceCredential credential =
        trust::verifyCredential(minter.mint(claims()), kAccount, now, minter.issuerKey());
    const QString receiver = QStringLiteral("0B7E0C55-52D9-4C1B-8E0B-3A9F2E8D7C61");
    // makeNonce returns 32 bytes, and two calls are expected to differ.
    const QByteArray senderNonce = trust::makeNonce();
    const QByteArray receiverNonce = trust::makeNonce();
    ASSERT_EQ(senderNonce.size(), 32);
    ASSERT_NE(senderNonce, receiverNonce);

    // The sender is always kDevice, the credential's device ID; the proof is the device key's
    // signature over the transcript.
    auto sign = [&](const EcPrivateKey& key, const QString& to, const QByteArray& sn, const QByteArray& rn) {
        return key.sign(trust::accountProofTranscript(kDevice, to, sn, rn));
    };
    const QByteArray proof = sign(deviceKey, receiver, senderNonce, receiverNonce);
    auto check = [&](const QByteArray& signature, const VrelV2DeviceCredential& cred, const QString& to,
                     const QByteArray& sn, const QByteArray& rn) {
        return outcomeOf([&] { trust::verifyAccountProof(signature, cred, to, sn, rn); });
    };
    // The proof verifies only with the same receiver, nonces in the same roles, and the credential
    // whose key signed it.
    EXPECT_EQ(check(proof, credential, receiver, senderNonce, receiverNonce), Outcome::ok);

    VrelV2DeviceCredential otherCurve = credential;
    otherCurve.publicKey.x = QString::fromLatin1(base64UrlEncode(deviceKey.publicKey().x().left(31)));
    // Changing only deviceID makes the proof fail with invalidSignature, so verifyAccountProof
    // takes the sender from the credential's deviceID when it rebuilds the transcript.
    VrelV2DeviceCredential otherDevice = credential;
    otherDevice.deviceID = QStringLiteral("another-device");
    const QByteArray otherNonce = trust::makeNonce();

    struct Case {
        const char* what;
        Outcome outcome;
    };
    // Each check runs while the array is built; the loop only compares the stored outcomes.
    const Case cases[] = {
        {"proof for another receiver", check(proof, credential, "another-receiver", senderNonce, receiverNonce)},
        {"another sender nonce", check(proof, credential, receiver, otherNonce, receiverNonce)},
        {"another receiver nonce", check(proof, credential, receiver, senderNonce, otherNonce)},
        {"nonces swapped", check(proof, credential, receiver, receiverNonce, senderNonce)},
        {"signed by another key", check(sign(EcPrivateKey::generate(), receiver, senderNonce, receiverNonce), credential, receiver, senderNonce, receiverNonce)},
        {"credential of another device", check(proof, otherDevice, receiver, senderNonce, receiverNonce)},
        {"flipped signature bit", check(QByteArray(proof).replace(0, 1, QByteArray(1, char(proof[0] ^ 0x40))), credential, receiver, senderNonce, receiverNonce)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(name(c.outcome), name(Outcome::invalidSignature));
    }
    // A receiver equal to the credential's device is refused as malformed before any signature
    // check.
    EXPECT_EQ(check(proof, credential, kDevice, senderNonce, receiverNonce), Outcome::malformed) << "sender equal to receiver";
    EXPECT_EQ(check(proof, credential, receiver, senderNonce.left(31), receiverNonce), Outcome::malformed);
    // A 31-byte x in the credential is refused as invalidKey, the same as in the token checks.
    EXPECT_EQ(check(proof, otherCurve, receiver, senderNonce, receiverNonce), Outcome::invalidKey);
    // The proof has to be the raw 64-byte signature: 63 bytes or its DER form fail as
    // signatureFormat.
    EXPECT_EQ(check(proof.left(63), credential, receiver, senderNonce, receiverNonce), Outcome::signatureFormat);
    EXPECT_EQ(check(ecdsaRawToDer(proof), credential, receiver, senderNonce, receiverNonce), Outcome::signatureFormat);
}

} // namespace
} // namespace kavro
