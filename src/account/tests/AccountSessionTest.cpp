// Session records, their validity rule, start-up restore and expiry.
#include "account/tests/AccountTestSupport.h"
#include "base/Crypto.h"

namespace kavro::testing {
namespace {

// Each field is set to pass isValid at kTestNow plus a fraction. expiresAt is one second after
// kTestNow, and "kavrovrel" is the one scope the cases accept.
VrelV2AccountSession validSession()
{
    VrelV2AccountSession session;
    session.accountID = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    session.deviceID = QStringLiteral("1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    session.token = QStringLiteral("token");
    session.expiresAt = kTestNow + 1;
    session.appScope = QStringLiteral("kavrovrel");
    return session;
}

TEST(AccountSessionValidity, EachRuleDecides)
{
    // now lies 0.75 s into kTestNow's second. expiresAt == kTestNow is before it and fails, while
    // kTestNow + 1 is after it and passes.
    const Date now = Date::fromTimeIntervalSince1970(double(kTestNow) + 0.75);
    struct Case {
        const char* name;
        std::function<void(VrelV2AccountSession&)> change;
        bool valid;
    };
    // The token limit counts UTF-8 bytes, not characters. 100 × U+20AC is 300 bytes and fails; 85
    // × 3 + 1 is 256 bytes and passes. Tab, CR, LF, NUL and DEL are refused, while é passes. The
    // scope must match exactly and case-sensitively, and the IDs must be unbraced UUIDs.
    const QList<Case> cases = {
        {"valid", [](auto&) {}, true},
        {"token of 256 bytes", [](auto& s) { s.token = QString(256, QLatin1Char('t')); }, true},
        {"token of 257 bytes", [](auto& s) { s.token = QString(257, QLatin1Char('t')); }, false},
        {"100 three-byte characters", [](auto& s) { s.token = QString(100, QChar(0x20AC)); }, false},
        {"85 three-byte characters and one byte",
         [](auto& s) { s.token = QString(85, QChar(0x20AC)) + QLatin1Char('a'); }, true},
        {"empty token", [](auto& s) { s.token.clear(); }, false},
        {"token ending in a header", [](auto& s) { s.token += QStringLiteral("\r\nX-Injected: yes"); }, false},
        {"token with a line feed", [](auto& s) { s.token += QLatin1Char('\n'); }, false},
        {"token with NUL", [](auto& s) { s.token += QChar(0); }, false},
        {"token with DEL", [](auto& s) { s.token += QChar(0x7F); }, false},
        {"token with a tab", [](auto& s) { s.token += QLatin1Char('\t'); }, false},
        {"token with a non-ASCII letter", [](auto& s) { s.token += QChar(0xE9); }, true},
        {"expires at the current second", [](auto& s) { s.expiresAt = kTestNow; }, false},
        {"expires one second later", [](auto& s) { s.expiresAt = kTestNow + 1; }, true},
        {"no scope", [](auto& s) { s.appScope.reset(); }, false},
        {"other scope", [](auto& s) { s.appScope = QStringLiteral("kavro"); }, false},
        {"scope in other case", [](auto& s) { s.appScope = QStringLiteral("KavroVrel"); }, false},
        {"account not a UUID", [](auto& s) { s.accountID = QStringLiteral("account-1"); }, false},
        {"braced device UUID", [](auto& s) { s.deviceID = QLatin1Char('{') + s.deviceID + QLatin1Char('}'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrelV2AccountSession session = validSession();
        c.change(session);
        EXPECT_EQ(session.isValid(now), c.valid);
    }
    // A NaN or infinite clock makes every session invalid.
    for (const double broken : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(broken);
        EXPECT_FALSE(validSession().isValid(Date::fromTimeIntervalSince1970(broken)));
    }
}

// Decoding does not apply the validity rule: "A" decodes as an account ID. A null appScope reads
// as absent, and unknown keys are ignored.
TEST(AccountSessionRecord, DecodesAndEncodes)
{
    const VrelV2AccountSession read = JsonReader::decode<VrelV2AccountSession>(
        R"({"accountID":"A","deviceID":"D","token":"T","expiresAt":17,"appScope":null,"extra":[1]})");
    EXPECT_EQ(read.accountID, QStringLiteral("A"));
    EXPECT_EQ(read.expiresAt, 17);
    EXPECT_FALSE(read.appScope);
    // No scope: no key and no null.
    EXPECT_EQ(JsonWriter::encode(read), QByteArray(R"({"accountID":"A","deviceID":"D","token":"T","expiresAt":17})"));

    // A string, fractional or missing expiresAt and a non-string deviceID each make decoding
    // throw.
    for (const char* broken : {R"({"accountID":"A","deviceID":"D","token":"T","expiresAt":"17"})",
                               R"({"accountID":"A","deviceID":"D","token":"T"})",
                               R"({"accountID":"A","deviceID":"D","token":"T","expiresAt":1.5})",
                               R"({"accountID":"A","deviceID":7,"token":"T","expiresAt":1})"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(JsonReader::decode<VrelV2AccountSession>(QByteArray(broken)), DecodingError);
    }
}

TEST(AccountServiceRecords, DeletionAndMaterial)
{
    // A deletion reply needs a boolean ok and an appScope, while notice may be absent. A scope
    // record needs more than the two IDs.
    const auto deletion = JsonReader::decode<VrelV2AccountDeletion>(R"({"ok":true,"appScope":"kavrovrel"})");
    EXPECT_TRUE(deletion.ok);
    EXPECT_FALSE(deletion.notice);
    EXPECT_THROW(JsonReader::decode<VrelV2AccountDeletion>(R"({"appScope":"kavrovrel"})"), DecodingError);
    EXPECT_THROW(JsonReader::decode<VrelV2AccountDeletion>(R"({"ok":true})"), DecodingError);
    EXPECT_THROW(JsonReader::decode<VrelV2AccountDeletion>(R"({"ok":"true","appScope":"kavrovrel"})"), DecodingError);
    EXPECT_THROW(JsonReader::decode<VrelV2AccountScope>(R"({"accountID":"A","deviceID":"D"})"), DecodingError);

    const VrelV2DeviceCredentialResponse material { QStringLiteral("a.b/c"), QStringLiteral("ff") };
    // The encoder escapes "/" as "\/", and decoding its output gives back an equal record.
    EXPECT_EQ(JsonWriter::encode(material), QByteArray(R"({"credential":"a.b\/c","pairingSecret":"ff"})"));
    EXPECT_EQ(JsonReader::decode<VrelV2DeviceCredentialResponse>(JsonWriter::encode(material)), material);
}

TEST(AccountErrors, SentencesAreShownUnchanged)
{
    // An empty server text is kept empty. The keychain error keeps its status code next to a fixed
    // sentence.
    EXPECT_EQ(VrelV2AccountError::server(QString()).message(), QString());
    EXPECT_EQ(VrelV2AccountError::server(QStringLiteral("Exactly this.")).message(), QStringLiteral("Exactly this."));
    EXPECT_EQ(VrelV2AccountError::keychain(-25300).message(),
              QStringLiteral("Kavro Vrel could not securely store the account credentials."));
    EXPECT_EQ(VrelV2AccountError::keychain(-25300).status(), -25300);
    EXPECT_EQ(VrelV2AccountError::unavailable().message(), QStringLiteral("Account service is not configured."));
    EXPECT_EQ(VrelV2AccountError::invalidResponse().message(),
              QStringLiteral("The account service returned an invalid response."));
}

// ---- start-up restore ---------------------------------------------------------

using AccountRestore = AccountTest;

// A valid stored session is restored as stored. The restore only reads "session" and leaves every
// other item in place.
TEST_F(AccountRestore, ValidStoredSessionIsPublished)
{
    const VrelV2AccountSession session = validSession();
    storeSession(session);
    secrets.put(QStringLiteral("deviceCredential"), "jws");
    auto account = makeAccount();
    ASSERT_TRUE(account->session());
    EXPECT_EQ(*account->session(), session);
    EXPECT_EQ(secrets.items(), QStringList({"session", "deviceCredential"}));
    EXPECT_EQ(secrets.log, QStringList({"read session"}));
}

// Any unusable stored session starts signed out with no error message: absent, garbage bytes, an
// incomplete record, no scope, or expired. The session, device credential and connection material
// are removed in that order, and the device key is kept.
TEST_F(AccountRestore, UnusableStoredSessionStartsSignedOutAndKeepsTheDeviceKey)
{
    struct Case {
        const char* name;
        std::optional<QByteArray> stored;
    };
    VrelV2AccountSession noScope = validSession();
    noScope.appScope.reset();
    VrelV2AccountSession expired = validSession();
    expired.expiresAt = kTestNow;
    const QList<Case> cases = {
        {"absent", std::nullopt},
        {"not JSON", QByteArray("\xff\x00garbage", 9)},
        {"not a session", QByteArray(R"({"accountID":"A"})")},
        {"valid JSON without scope", JsonWriter::encode(noScope)},
        {"expired", JsonWriter::encode(expired)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSecretStore store;
        if (c.stored)
            store.put(QStringLiteral("session"), *c.stored);
        // The device key is stored as 32 bytes.
        store.put(QStringLiteral("deviceKey"), QByteArray(32, '\x01'));
        store.put(QStringLiteral("deviceCredential"), "jws");
        store.put(QStringLiteral("connectionMaterial"), "{}");
        VrelV2Account account(store, settings, clock, options());
        EXPECT_FALSE(account.session());
        EXPECT_FALSE(account.errorMessage());
        EXPECT_EQ(store.items(), QStringList({"deviceKey"}));
        EXPECT_EQ(store.log,
                  QStringList({"read session", "remove session", "remove deviceCredential", "remove connectionMaterial"}));
    }
}

// A failing read is handled like an unusable session: the same removals in the same order, with
// the device key kept.
TEST_F(AccountRestore, UnreadableStoreStartsSignedOut)
{
    secrets.failing.insert(QStringLiteral("read session"));
    storeSession(validSession());
    secrets.put(QStringLiteral("deviceKey"), QByteArray(32, '\x01'));
    secrets.put(QStringLiteral("deviceCredential"), "jws");
    secrets.put(QStringLiteral("connectionMaterial"), "{}");
    auto account = makeAccount();
    EXPECT_FALSE(account->session());
    EXPECT_FALSE(account->errorMessage());
    EXPECT_EQ(secrets.log,
              QStringList({"read session", "remove session", "remove deviceCredential", "remove connectionMaterial"}));
    EXPECT_EQ(secrets.items(), QStringList({"deviceKey"}));
}

// ---- expiry -----------------------------------------------------------------------

using AccountExpiry = AccountTest;

// expireSessionIfNeeded returns true for an expired session even when it keeps it. It keeps it
// when its argument is true, setting the recording message, or while an identity change is in
// progress. Otherwise it removes the session and credential but keeps the device key. A valid
// session or no session returns false.
TEST_F(AccountExpiry, RecordingKeepsTheExpiredSessionUntilItEnds)
{
    VrelV2AccountSession session = validSession();
    session.expiresAt = kTestNow + 10;
    auto account = signedIn(session);
    secrets.put(QStringLiteral("deviceKey"), QByteArray(32, '\x01'));
    secrets.put(QStringLiteral("deviceCredential"), "jws");

    EXPECT_FALSE(account->expireSessionIfNeeded(false)) << "a valid session is kept";
    // Ten seconds on, expiresAt equals the current second, so the session is expired.
    clock.advance(10);

    EXPECT_TRUE(account->expireSessionIfNeeded(true));
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Finish or recover recording, then sign in again."));
    EXPECT_TRUE(account->session());
    EXPECT_EQ(secrets.items(), QStringList({"session", "deviceKey", "deviceCredential"}));

    account->setIdentityMutationInProgress(true);
    EXPECT_TRUE(account->expireSessionIfNeeded(false)) << "an identity change in progress keeps it";
    EXPECT_TRUE(account->session());
    account->setIdentityMutationInProgress(false);

    EXPECT_TRUE(account->expireSessionIfNeeded(false));
    EXPECT_FALSE(account->session());
    EXPECT_EQ(account->errorMessage(), QStringLiteral("Your account session expired. Sign in with Apple again."));
    EXPECT_EQ(secrets.items(), QStringList({"deviceKey"}));

    EXPECT_FALSE(account->expireSessionIfNeeded(false)) << "no session";
}

// ---- per-account settings ---------------------------------------------------------

TEST(AccountWipe, RemovesOnlyThatAccountsSettings)
{
    // The hashed key is the SHA-256 hex of the account ID text. Seven families are removed by
    // exact prefix+hash, and export keys by hash plus ".destination" or ".folder". cameraSelection
    // keys are removed by the raw account ID followed by a dot and anything after it.
    const QString account = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const QString other = QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");
    const QString key = sha256HexText(account.toUtf8());
    const QString otherKey = sha256HexText(other.toUtf8());
    const QString project = QStringLiteral("0E3C5B55-8E6B-4B0E-A0C1-2B2C5B2F8D11");

    InMemorySettingsStore store;
    QStringList removed;
    for (const char* prefix :
         {"KavroVrel.scripts.", "KavroVrel.prompter.", "KavroVrel.prompterDevice.", "KavroVrel.cameraOrientation.",
          "KavroVrel.cameraPreferences.", "KavroVrel.recordingPreferences.", "KavroVrel.editPreferences."}) {
        removed << QString::fromLatin1(prefix) + key;
    }
    removed << QStringLiteral("KavroVrel.export.") + key + QStringLiteral(".destination")
            << QStringLiteral("KavroVrel.export.") + key + QStringLiteral(".folder")
            << QStringLiteral("KavroVrel.cameraSelection.") + account + QLatin1Char('.') + project
            << QStringLiteral("KavroVrel.cameraSelection.") + account + QStringLiteral(".other");
    // Kept keys show the matching rules: other accounts, keys without the final dot, and hash+"x"
    // in a family that matches exactly rather than by prefix.
    const QStringList kept = {
        QStringLiteral("KavroVrel.scripts.") + otherKey,
        QStringLiteral("KavroVrel.export.") + key, // no final dot
        QStringLiteral("KavroVrel.export.") + otherKey + QStringLiteral(".destination"),
        QStringLiteral("KavroVrel.cameraSelection.") + other + QLatin1Char('.') + project,
        QStringLiteral("KavroVrel.cameraSelection.") + account, // no final dot
        QStringLiteral("KavroVrel.cameraSelection.SignedOut.") + project,
        QStringLiteral("KavroVrel.deviceRole"),
        QStringLiteral("KavroVrel.scripts.") + key + QStringLiteral("x"),
    };
    for (const QString& k : removed + kept)
        store.setString(k, QStringLiteral("value"));

    VrelV2Account::wipeLocalAccountData(account, store);
    QStringList expected = kept;
    // keys() is compared against a sorted list, so the store is expected to return its keys in
    // sorted order.
    expected.sort();
    EXPECT_EQ(store.keys(), expected);

    // Wiping an account with no stored keys leaves the store unchanged.
    VrelV2Account::wipeLocalAccountData(QStringLiteral("9A4E28BA-2FA1-11D2-883F-0016D3CCA427"), store);
    EXPECT_EQ(store.keys(), expected) << "an account that stored nothing changes nothing";
}

} // namespace
} // namespace kavro::testing
