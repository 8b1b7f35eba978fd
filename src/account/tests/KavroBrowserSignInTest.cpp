// The sign-in statements byte for byte, and the checks of the launch and
// callback addresses.
#include "account/KavroBrowserSignIn.h"

#include "account/VrelV2AccountRecords.h"
#include "base/Crypto.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro {
namespace {

using namespace KavroBrowserSignIn;

// Fixed clock for every check; attempt() expires 600 seconds after it.
constexpr qint64 kNow = 1'800'000'000;
const QString kAttemptID = QStringLiteral("0C6A3B5E-4A7C-4E55-9A3A-4C1E0B1E7F10");
const QString kPollNonce = QString(64, QLatin1Char('a'));
const QString kReturnNonce = QStringLiteral("0123456789abcdef").repeated(4);

// Built from the fixed bytes 1 to 32, so the key, and with it its JWK, is the same on every run
// and can be pinned below.
EcPrivateKey testKey()
{
    QByteArray raw;
    for (int i = 1; i <= 32; ++i)
        raw.append(char(i));
    return EcPrivateKey::fromRaw(raw);
}

// The JWK of testKey(), computed once and pinned.
constexpr char kTestJWK[] = R"({"crv":"P-256","kty":"EC","x":"UVw9brnjlrkE0_7Kf1T9zQzB6Ze_N13KUVrQpsO0A18",)"
                            R"("y":"RTa-OlDzGPv5pUdZAqIhUCvvDVfgjFOyzApW8X2fk1Q"})";

// The default launch URL uses launchHost() and kAttemptID, so the unchanged attempt passes
// validateLaunchURL; passing a URL changes only that field.
Attempt attempt(QString launchURL = {})
{
    if (launchURL.isEmpty())
        launchURL = QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2").arg(launchHost(), kAttemptID);
    return Attempt { kAttemptID, kPollNonce, launchURL, kNow + 600 };
}

// True only for a VrelV2AccountError of kind invalidResponse; no throw gives false, and any other
// exception type leaves the function and fails the test.
bool refusedAsInvalid(const std::function<void()>& check)
{
    try {
        check();
    } catch (const VrelV2AccountError& error) {
        return error.kind() == VrelV2AccountError::Kind::invalidResponse;
    }
    return false;
}

// A 64-byte signature is 86 base64url characters without padding (64 × 4 / 3 = 85.3, rounded up);
// a string that does not decode gives false.
bool verifies(const EcPrivateKey& key, const QString& signature, const QByteArray& statement)
{
    EXPECT_EQ(signature.size(), 86);
    const std::optional<QByteArray> raw = base64UrlDecode(signature.toLatin1());
    return raw && key.publicKey().isValidSignature(*raw, statement);
}

TEST(BrowserSignInStatements, StartStatementBytesAreCanonicalAndSigned)
{
    const EcPrivateKey key = testKey();
    // Pins the key serialisation: a change in member order or encoding breaks this comparison and
    // the expected statement below.
    EXPECT_EQ(publicKeyJWK(key), QByteArray(kTestJWK));

    // A solidus stays as it is; the middle dot is written as its UTF-8 bytes;
    // the JWK is a text value, its quotation marks escaped.
    const QString deviceName = QStringLiteral("Studio/Desk \u00B7 Mac \u00B7 Kavro Vrel");
    const StartRequest request = signedStart(QStringLiteral("C1"), QStringLiteral("N1"), deviceName, key);
    // Canonical form: keys in alphabetical order, no whitespace, the slash left unescaped, the
    // middle dot as raw UTF-8 bytes, and the JWK nested as an escaped string.
    const QByteArray expected = QByteArray(R"({"challengeID":"C1","deviceName":"Studio/Desk )") + "\xC2\xB7" + " Mac "
        + "\xC2\xB7" + R"( Kavro Vrel","nonce":"N1","protocol":"kavro-web-start-1","publicKey":")"
        + QByteArray(kTestJWK).replace("\"", "\\\"") + "\"}";
    EXPECT_EQ(startStatement(QStringLiteral("C1"), QStringLiteral("N1"), deviceName, publicKeyJWK(key)), expected);
    EXPECT_EQ(request.publicKey, QString::fromLatin1(kTestJWK));
    EXPECT_EQ(request.deviceName, deviceName);
    // The signature covers exactly these bytes, so the service can rebuild them from the request
    // fields and verify.
    EXPECT_TRUE(verifies(key, request.signature, expected));

    // Another JSON writer (as the service may use) rebuilds the same bytes,
    // control characters included.
    const QString awkward = QStringLiteral("a\"b\\c/d\n\t\x01\x1f\u00e9\U0001F600");
    // An nlohmann object keeps its keys sorted and dump() writes no spaces, so equal bytes mean
    // the two writers agree on order and escaping.
    const nlohmann::json rebuilt = {{"challengeID", "C"},     {"deviceName", awkward.toStdString()},
                                    {"nonce", "N"},           {"protocol", kStartLabel},
                                    {"publicKey", kTestJWK}};
    EXPECT_EQ(startStatement(QStringLiteral("C"), QStringLiteral("N"), awkward, kTestJWK),
              QByteArray::fromStdString(rebuilt.dump()));
}

TEST(BrowserSignInStatements, ProofStatementsCarryTheReturnNonceOnlyForAClaimAndAreFresh)
{
    // A cancel has no returnNonce key at all, and issuedAt is written as a bare integer, not a
    // string.
    EXPECT_EQ(proofStatement(ProofAction::cancel, kAttemptID, kNow, kPollNonce, QStringLiteral("r"), std::nullopt),
              QByteArray(R"({"action":"cancel","attemptID":")") + kAttemptID.toLatin1()
                  + R"(","issuedAt":1800000000,"pollNonce":")" + kPollNonce.toLatin1()
                  + R"(","protocol":"kavro-web-proof-1","requestNonce":"r"})");
    // A claim adds returnNonce, last in key order; a negative issuedAt is written as is, so the
    // statement builder does not range-check the time.
    EXPECT_EQ(proofStatement(ProofAction::claim, QStringLiteral("A"), -5, QStringLiteral("P"), QStringLiteral("r"),
                             QStringLiteral("n")),
              QByteArray(R"({"action":"claim","attemptID":"A","issuedAt":-5,"pollNonce":"P",)"
                         R"("protocol":"kavro-web-proof-1","requestNonce":"r","returnNonce":"n"})"));

    const EcPrivateKey key = testKey();
    // kNow + 0.9 seconds; issuedAt keeps whole seconds, so first.issuedAt is kNow.
    const Date now = Date::fromTimeIntervalSince1970(double(kNow) + 0.9);
    const ProofRequest first = signedProof(ProofAction::claim, attempt(), key, kReturnNonce, now);
    const ProofRequest second = signedProof(ProofAction::claim, attempt(), key, kReturnNonce, now);
    EXPECT_EQ(first.issuedAt, kNow);
    EXPECT_TRUE(isLowercaseSHA256Hex(first.requestNonce));
    // Two proofs at the same instant still differ: each draws a fresh request nonce, and so gets a
    // different signature.
    EXPECT_NE(first.requestNonce, second.requestNonce);
    EXPECT_NE(first.signature, second.signature);
    EXPECT_EQ(first.returnNonce, kReturnNonce);
    EXPECT_TRUE(verifies(key, first.signature,
                         proofStatement(ProofAction::claim, kAttemptID, kNow, kPollNonce, first.requestNonce,
                                        kReturnNonce)));
    const ProofRequest cancel = signedProof(ProofAction::cancel, attempt(), key, std::nullopt, now);
    EXPECT_FALSE(cancel.returnNonce);
    EXPECT_TRUE(verifies(key, cancel.signature,
                         proofStatement(ProofAction::cancel, kAttemptID, kNow, kPollNonce, cancel.requestNonce,
                                        std::nullopt)));
    // The body leaves an absent return nonce out.
    EXPECT_FALSE(JsonWriter::encode(cancel).contains("returnNonce"));

    // A claim needs a well-formed return nonce; a cancel takes none.
    for (const std::optional<QString>& bad :
         {std::optional<QString>(), std::optional<QString>(kReturnNonce.toUpper()), std::optional(kReturnNonce.left(63))})
        EXPECT_TRUE(refusedAsInvalid([&] { signedProof(ProofAction::claim, attempt(), key, bad, now); }));
    // The reverse rule: a cancel that carries a return nonce is refused too.
    EXPECT_TRUE(refusedAsInvalid([&] { signedProof(ProofAction::cancel, attempt(), key, kReturnNonce, now); }));
}

// A default gate admits nothing; clear() from an operation that does not hold it is ignored;
// finish() succeeds once for the holder and then resets the identifier and the deadline to 0.
TEST(BrowserSignInGate, AdmitsOneOperationAndOnlyItClearsIt)
{
    Gate gate;
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    EXPECT_FALSE(gate.admits(first));
    gate = Gate { second, 42.0 };
    gate.clear(first); // an earlier operation's clean-up
    EXPECT_TRUE(gate.admits(second));
    EXPECT_EQ(gate.deadline, 42.0);
    EXPECT_TRUE(gate.finish(second));
    EXPECT_FALSE(gate.finish(second));
    EXPECT_FALSE(gate.operationID);
    EXPECT_EQ(gate.deadline, 0.0);
}

TEST(BrowserSignInAddresses, LaunchAddressChecks)
{
    const QString host = launchHost();
    const QString good = QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2").arg(host, kAttemptID);
    // On success the check returns the parsed address, equal to the given one.
    EXPECT_EQ(validateLaunchURL(attempt(good), kNow), QUrl(good));
    // The attempt identifier percent-encoded is the same identifier.
    EXPECT_NO_THROW(validateLaunchURL(
        attempt(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2").arg(host, QString(kAttemptID).replace(QLatin1Char('-'), QStringLiteral("%2D")))),
        kNow));

    struct Case {
        const char* what;
        Attempt attempt;
    };
    auto with = [](auto change) {
        Attempt a = attempt();
        change(a);
        return a;
    };
    // Uses replace rather than arg so patterns with only %2, or a host written in full, still
    // work.
    auto url = [&](QString text) {
        return attempt(text.replace(QStringLiteral("%1"), host).replace(QStringLiteral("%2"), kAttemptID));
    };
    // Expiry must lie after now and at most 660 seconds ahead; the scheme and host must match
    // exactly in lower case; the path must be exact; the query must hold a single attempt
    // parameter equal to the attempt's identifier.
    const QList<Case> refused = {
        {"attempt id not a UUID", with([](Attempt& a) { a.attemptID = QStringLiteral("not-a-uuid"); })},
        {"poll nonce upper case", with([](Attempt& a) { a.pollNonce = a.pollNonce.toUpper(); })},
        {"poll nonce of 63", with([](Attempt& a) { a.pollNonce.chop(1); })},
        {"poll nonce of 65", with([](Attempt& a) { a.pollNonce += QLatin1Char('a'); })},
        {"expires now", with([](Attempt& a) { a.expiresAt = kNow; })},
        {"expires in 661 s", with([](Attempt& a) { a.expiresAt = kNow + 661; })},
        {"scheme in capitals", url(QStringLiteral("HTTPS://%1/kavrovrel/app-auth/start?attempt=%2"))},
        {"plain http", url(QStringLiteral("http://%1/kavrovrel/app-auth/start?attempt=%2"))},
        {"other host", url(QStringLiteral("https://evil.example/kavrovrel/app-auth/start?attempt=%2"))},
        {"host in capitals", attempt(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2").arg(host.toUpper(), kAttemptID))},
        {"host as a suffix", url(QStringLiteral("https://%1.evil.example/kavrovrel/app-auth/start?attempt=%2"))},
        {"port", url(QStringLiteral("https://%1:443/kavrovrel/app-auth/start?attempt=%2"))},
        {"user", url(QStringLiteral("https://me@%1/kavrovrel/app-auth/start?attempt=%2"))},
        {"user and password", url(QStringLiteral("https://me:pw@%1/kavrovrel/app-auth/start?attempt=%2"))},
        {"fragment", url(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2#x"))},
        {"trailing slash", url(QStringLiteral("https://%1/kavrovrel/app-auth/start/?attempt=%2"))},
        {"other path", url(QStringLiteral("https://%1/kavrovrel/app-auth/begin?attempt=%2"))},
        {"second parameter", url(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2&x=1"))},
        {"attempt twice", url(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2&attempt=%2"))},
        {"no query", url(QStringLiteral("https://%1/kavrovrel/app-auth/start"))},
        {"attempt without value", url(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt"))},
        {"attempt in other case", attempt(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2").arg(host, kAttemptID.toLower()))},
        {"not a URL", attempt(QStringLiteral("https://%1/kavrovrel/app-auth/start?attempt=%2 x").arg(host, kAttemptID))},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(refusedAsInvalid([&] { validateLaunchURL(c.attempt, kNow); }));
    }
    // The upper bound is inclusive: kNow + 660 passes while kNow + 661 is refused.
    EXPECT_NO_THROW(validateLaunchURL(with([](Attempt& a) { a.expiresAt = kNow + 660; }), kNow));
}

TEST(BrowserSignInAddresses, CallbackChecks)
{
    const QString good = QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2").arg(kAttemptID, kReturnNonce);
    // The result is the return nonce, and the parameters may come in either order.
    EXPECT_EQ(parseCallback(good, attempt(), kNow), kReturnNonce);
    EXPECT_EQ(parseCallback(QStringLiteral("kavrovrel-auth://complete?return=%2&attempt=%1").arg(kAttemptID, kReturnNonce),
                            attempt(), kNow),
              kReturnNonce);
    // One second before expiresAt still passes; at kNow + 600 (expiresAt) the callback is refused,
    // so now must be strictly earlier.
    EXPECT_EQ(parseCallback(good, attempt(), kNow + 599), kReturnNonce);

    struct Case {
        const char* what;
        QString url;
        qint64 now = kNow;
    };
    auto url = [](const char* pattern) {
        return QString::fromLatin1(pattern).replace(QStringLiteral("%1"), kAttemptID).replace(QStringLiteral("%2"), kReturnNonce);
    };
    // Well formed but different from kAttemptID, so only the match against the attempt refuses it.
    const QString otherAttempt = QStringLiteral("1C6A3B5E-4A7C-4E55-9A3A-4C1E0B1E7F10");
    // Beyond the address shape, the query must hold exactly one attempt and one return, with no
    // empty or extra items, and the whole text must stay under a length limit, which the
    // 4096-character pad exceeds.
    const QList<Case> refused = {
        {"the attempt's second has come", good, kNow + 600},
        {"scheme of another application", url("kavrovrel-other://complete?attempt=%1&return=%2")},
        {"scheme in capitals", url("KAVROVREL-AUTH://complete?attempt=%1&return=%2")},
        {"no authority", url("kavrovrel-auth:complete?attempt=%1&return=%2")},
        {"other host", url("kavrovrel-auth://completed?attempt=%1&return=%2")},
        {"host in capitals", url("kavrovrel-auth://COMPLETE?attempt=%1&return=%2")},
        {"slash path", url("kavrovrel-auth://complete/?attempt=%1&return=%2")},
        {"a path", url("kavrovrel-auth://complete/x?attempt=%1&return=%2")},
        {"port", url("kavrovrel-auth://complete:1?attempt=%1&return=%2")},
        {"user", url("kavrovrel-auth://u@complete?attempt=%1&return=%2")},
        {"fragment", url("kavrovrel-auth://complete?attempt=%1&return=%2#f")},
        {"state of another attempt",
         QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2").arg(otherAttempt, kReturnNonce)},
        {"attempt in other case",
         QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2").arg(kAttemptID.toLower(), kReturnNonce)},
        {"attempt twice", url("kavrovrel-auth://complete?attempt=%1&attempt=%1&return=%2")},
        {"return twice", url("kavrovrel-auth://complete?attempt=%1&return=%2&return=%2")},
        {"attempt missing", url("kavrovrel-auth://complete?return=%2")},
        {"return missing", url("kavrovrel-auth://complete?attempt=%1")},
        {"a third item", url("kavrovrel-auth://complete?attempt=%1&return=%2&x=1")},
        {"an empty item", url("kavrovrel-auth://complete?attempt=%1&&return=%2")},
        {"return without value", url("kavrovrel-auth://complete?attempt=%1&return")},
        {"return of 63",
         QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2").arg(kAttemptID, kReturnNonce.left(63))},
        {"return in capitals",
         QStringLiteral("kavrovrel-auth://complete?attempt=%1&return=%2").arg(kAttemptID, kReturnNonce.toUpper())},
        {"oversize", good + QStringLiteral("&pad=") + QString(4096, QLatin1Char('x'))},
        {"no query", QStringLiteral("kavrovrel-auth://complete")},
        {"empty", QString()},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        // Each case checks against a fresh attempt() expiring at kNow + 600, at the case's own
        // time, kNow unless given.
        EXPECT_TRUE(refusedAsInvalid([&] { parseCallback(c.url, attempt(), c.now); }));
    }
}

} // namespace
} // namespace kavro
