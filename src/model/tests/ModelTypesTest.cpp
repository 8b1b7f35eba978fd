/*
 * Tests model records. It covers the identity check of a collected original and the edit
 * preferences: clamping, defaults from project fields, their JSON, and storage under a per-owner
 * key in a settings file. It also covers the JSON of recognized words and scripts, and the raw
 * texts of small enums. Decoding failures are caught and either turned into absent values or
 * expected as throws.
 */
#include "model/KavroCollectedOriginal.h"
#include "model/KavroEditPreferences.h"
#include "model/KavroOriginalCollectionProgress.h"
#include "model/KavroPausePacing.h"
#include "model/KavroRecordingOrientation.h"
#include "model/KavroScript.h"
#include "base/Json.h"
#include "model/PhoneAutoEditWord.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kavro {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds an original that passes every check: an absolute local source, a positive size, and a
// 64-character lowercase hex digest.
KavroCollectedOriginal wellFormedOriginal()
{
    KavroCollectedOriginal original;
    original.accountID = QStringLiteral("account-1");
    original.projectID = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));
    original.captureID = QUuid::fromString(QStringLiteral("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE"));
    original.sourceURL = QStringLiteral("/tmp/take.mov");
    original.bytes = 42;
    original.sha256 = QString(64, QLatin1Char('a'));
    return original;
}

// matches returns normally on success. On failure it throws VrelV2PeerFailure of kind identity
// with a fixed message.
TEST(KavroCollectedOriginalTest, MatchesOnlyItsOwnWellFormedCapture)
{
    const KavroCollectedOriginal base = wellFormedOriginal();
    const QUuid otherCapture = QUuid::createUuid();
    struct Case {
        const char* name;
        std::function<void(KavroCollectedOriginal&)> change;
        std::optional<QString> account;
        std::optional<QUuid> activeCapture;
        bool matches;
    };
    // A missing or different account, another project, or another active capture fails. So does a
    // relative or web source, a size of 0, or a digest that is short, upper-case or not hex. An
    // active capture of nullopt passes.
    const Case cases[] = {
        {"all equal, active capture equal", {}, base.accountID, base.captureID, true},
        {"all equal, no active capture", {}, base.accountID, std::nullopt, true},
        {"no account", {}, std::nullopt, base.captureID, false},
        {"other account", {}, QStringLiteral("account-2"), base.captureID, false},
        {"other project", [](auto& o) { o.projectID = QUuid::createUuid(); }, base.accountID, base.captureID, false},
        {"other active capture", {}, base.accountID, otherCapture, false},
        {"relative source", [](auto& o) { o.sourceURL = QStringLiteral("take.mov"); }, base.accountID, {}, false},
        {"web address as source", [](auto& o) { o.sourceURL = QStringLiteral("https://x/take.mov"); },
         base.accountID, {}, false},
        {"zero bytes", [](auto& o) { o.bytes = 0; }, base.accountID, {}, false},
        {"63-character digest", [](auto& o) { o.sha256.chop(1); }, base.accountID, {}, false},
        {"upper-case digest", [](auto& o) { o.sha256 = QString(64, QLatin1Char('A')); }, base.accountID, {}, false},
        {"digest with a non-hex letter", [](auto& o) { o.sha256[10] = QLatin1Char('g'); }, base.accountID, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KavroCollectedOriginal original = base;
        // An empty std::function means the row keeps the base original unchanged.
        if (c.change)
            c.change(original);
        if (c.matches) {
            EXPECT_NO_THROW(original.matches(c.account, base.projectID, c.activeCapture));
        } else {
            try {
                original.matches(c.account, base.projectID, c.activeCapture);
                // Reaching this line means matches did not throw, which fails the row.
                ADD_FAILURE() << "expected the identity failure";
            } catch (const VrelV2PeerFailure& e) {
                EXPECT_EQ(e.kind(), VrelV2PeerFailure::Kind::identity);
                EXPECT_EQ(e.message(), QStringLiteral("The remote response did not match this capture\u2019s identity."));
            }
        }
    }
}

TEST(KavroEditPreferencesTest, SanitizedClampsAndReplacesNonFiniteValues)
{
    struct Case {
        KavroEditPreferences in;
        KavroEditPreferences out;
    };
    // The fields are threshold, minimum silence, minimum clip, clip padding and pacing. sanitized
    // clamps them to -60...0, 0.05...5, 0...2 and 0...0.5. Values that are not finite become the
    // defaults 0.4, 0.2 and 0.06, and the pacing is kept as it is.
    const Case cases[] = {
        {{-75, 0.01, -1, -1, KavroPausePacing::tight}, {-60, 0.05, 0, 0, KavroPausePacing::tight}},
        {{3, 9, 7, 2, KavroPausePacing::custom}, {0, 5, 2, 0.5, KavroPausePacing::custom}},
        {{-34, kNaN, kInf, -kInf, KavroPausePacing::natural}, {-34, 0.4, 0.2, 0.06, KavroPausePacing::natural}},
        {{-60, 0.05, 0, 0.5, KavroPausePacing::natural}, {-60, 0.05, 0, 0.5, KavroPausePacing::natural}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.thresholdDB);
        EXPECT_EQ(c.in.sanitized(), c.out);
    }
}

TEST(KavroEditPreferencesTest, FromProjectFieldsDecidesWhatAbsentFieldsMean)
{
    // each clip setting takes its own default when the project lacks it
    auto p = KavroEditPreferences::fromProjectFields(-40, 0.5, 0.3, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(p, (KavroEditPreferences{-40, 0.5, 0.3, 0, KavroPausePacing::tight}));
    // The flag false with no stored pacing gives custom.
    p = KavroEditPreferences::fromProjectFields(-40, 0.5, std::nullopt, 0.1, false, std::nullopt);
    EXPECT_EQ(p, (KavroEditPreferences{-40, 0.5, 0.4, 0.1, KavroPausePacing::custom}));
    p = KavroEditPreferences::fromProjectFields(-40, 0.5, 0.3, 0.1, true, KavroPausePacing::natural);
    EXPECT_EQ(p, (KavroEditPreferences{-40, 0.5, 0.3, 0.1, KavroPausePacing::natural}));
    // stored pacing wins over the flag; nothing is clamped
    p = KavroEditPreferences::fromProjectFields(-90, 9, std::nullopt, std::nullopt, false, KavroPausePacing::tight);
    EXPECT_EQ(p, (KavroEditPreferences{-90, 9, 0.4, 0, KavroPausePacing::tight}));
}

TEST(KavroEditPreferencesTest, JsonKeysAreOptionalButTypesAndPacingsAreChecked)
{
    const struct {
        const char* json;
        std::optional<KavroEditPreferences> decoded;
    } cases[] = {
        {"{}", KavroEditPreferences{-34, 0.4, 0.2, 0.06, KavroPausePacing::tight}},
        {R"({"automaticSilence":false})", KavroEditPreferences{-34, 0.4, 0.2, 0.06, KavroPausePacing::custom}},
        {R"({"automaticSilence":true})", KavroEditPreferences{-34, 0.4, 0.2, 0.06, KavroPausePacing::tight}},
        {R"({"pausePacing":"natural","automaticSilence":false})", KavroEditPreferences{-34, 0.4, 0.2, 0.06, KavroPausePacing::natural}},
        {R"({"thresholdDB":-30})", KavroEditPreferences{-30, 0.4, 0.2, 0.06, KavroPausePacing::tight}},
        {R"({"thresholdDB":null,"minimumSilence":null,"pausePacing":null,"automaticSilence":null})",
         KavroEditPreferences{-34, 0.4, 0.2, 0.06, KavroPausePacing::tight}},
        // decoding does not clamp
        {R"({"thresholdDB":-90,"minimumSilence":12})", KavroEditPreferences{-90, 12, 0.2, 0.06, KavroPausePacing::tight}},
        {R"({"pausePacing":"fast"})", std::nullopt},
        {R"({"pausePacing":"Custom"})", std::nullopt},
        {R"({"thresholdDB":-30.5})", std::nullopt},
        {R"({"minimumClip":"0.2"})", std::nullopt},
        {R"({"automaticSilence":1})", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::optional<KavroEditPreferences> decoded;
        try {
            // Any exception leaves decoded empty, so a rejected row compares equal to nullopt.
            decoded = JsonReader::decode<KavroEditPreferences>(QByteArray(c.json));
        } catch (const std::exception&) {
        }
        EXPECT_EQ(decoded, c.decoded);
    }
    // Encoding writes all six keys in a fixed order. automaticSilence is false exactly for custom
    // pacing, and decoding gives back the same preferences.
    for (const auto& [pacing, automatic] : {std::pair{KavroPausePacing::natural, "true"},
                                            std::pair{KavroPausePacing::tight, "true"},
                                            std::pair{KavroPausePacing::custom, "false"}}) {
        const KavroEditPreferences preferences{-34, 0.4, 0.2, 0.06, pacing};
        const QByteArray json = JsonWriter::encode(preferences);
        EXPECT_EQ(json, QByteArray(R"({"thresholdDB":-34,"minimumSilence":0.4,"minimumClip":0.2,"clipPadding":0.06,"automaticSilence":)")
                            + automatic + R"(,"pausePacing":")" + rawValue(pacing).toUtf8() + "\"}");
        EXPECT_EQ(JsonReader::decode<KavroEditPreferences>(json), preferences);
    }
}

TEST(KavroEditPreferencesTest, SaveAndLoadThroughTheOwnersKeyInTheSettingsFile)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString file = home.filePath(QStringLiteral("settings.ini"));
    // A non-ASCII owner checks that the key is built from any owner text.
    const QString owner = QStringLiteral("owner-\u00E9");
    {
        IniSettingsStore settings(file);
        EXPECT_TRUE(KavroEditPreferences::settingsKey(owner).startsWith(QStringLiteral("KavroVrel.editPreferences.")));
        // The key is the 26-character prefix followed by 64 characters, whatever the owner.
        EXPECT_EQ(KavroEditPreferences::settingsKey(owner).size(), 26 + 64);
        EXPECT_FALSE(KavroEditPreferences::load(owner, settings));

        // The values are saved out of range; the loading check further down shows them coming back
        // clamped.
        KavroEditPreferences{-75, 0.01, 9, 0.7, KavroPausePacing::natural}.save(owner, settings);
        // Saving for an empty owner writes nothing, so only the owner's key exists afterwards.
        KavroEditPreferences{}.save(QString(), settings);
        EXPECT_EQ(settings.keys(), QStringList{KavroEditPreferences::settingsKey(owner)});
        // sync writes the file before this store is destroyed, so the second store reads it back
        // from disk.
        ASSERT_TRUE(settings.sync());
    }
    IniSettingsStore settings(file);
    EXPECT_EQ(KavroEditPreferences::load(owner, settings),
              (KavroEditPreferences{-60, 0.05, 2, 0.5, KavroPausePacing::natural}));
    // Another owner's key is absent, so nothing loads.
    EXPECT_FALSE(KavroEditPreferences::load(QStringLiteral("someone else"), settings));

    const struct {
        const char* stored;
        std::optional<KavroEditPreferences> loaded;
    } cases[] = {
        {R"({"minimumSilence":12})", KavroEditPreferences{-34, 5, 0.2, 0.06, KavroPausePacing::tight}},
        {R"({"thresholdDB":-90,"pausePacing":"custom"})", KavroEditPreferences{-60, 0.4, 0.2, 0.06, KavroPausePacing::custom}},
        {R"({"pausePacing":"fast"})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // The raw text is written under the key. load decodes it and then clamps it, so 12 becomes
        // 5 and -90 becomes -60. Text that is not JSON, or an unknown pacing, loads as absent.
        settings.setData(KavroEditPreferences::settingsKey(owner), c.stored);
        EXPECT_EQ(KavroEditPreferences::load(owner, settings), c.loaded);
    }
}

TEST(ModelRecordsTest, WordsAndPreferencesRoundTripThroughTheirJson)
{
    // The round trip must be byte-exact. 2 is written as 2, and the key order is word, start, end,
    // confidence.
    const QByteArray word = R"({"word":"hello","start":1.5,"end":2,"confidence":0.25})";
    const auto decoded = JsonReader::decode<PhoneAutoEditWord>(word);
    EXPECT_EQ(decoded, (PhoneAutoEditWord{QStringLiteral("hello"), 1.5, 2, 0.25}));
    EXPECT_EQ(JsonWriter::encode(decoded), word);

    const PhoneAutoEditWord noConfidence{QStringLiteral("a/b"), 0, 0.1, std::nullopt};
    // An absent confidence leaves its key out, and the writer escapes "/" as "\/".
    EXPECT_EQ(JsonWriter::encode(noConfidence), QByteArray(R"({"word":"a\/b","start":0,"end":0.1})"));
}

TEST(ModelRecordsTest, RawValuesAreExact)
{
    EXPECT_EQ(rawValue(KavroRecordingOrientation::landscape), QStringLiteral("landscape"));
    // Raw values match exactly, so "Portrait" with a capital letter gives nothing.
    EXPECT_EQ(fromRawValue<KavroRecordingOrientation>(u"portrait"), KavroRecordingOrientation::portrait);
    EXPECT_FALSE(fromRawValue<KavroRecordingOrientation>(u"Portrait"));
    EXPECT_EQ(rotationDegrees(KavroRecordingOrientation::portrait), 90);
    EXPECT_EQ(rotationDegrees(KavroRecordingOrientation::landscape), 0);
    EXPECT_EQ(rawValue(KavroPausePacing::custom), QStringLiteral("custom"));
    using Phase = KavroOriginalCollectionProgress::Phase;
    // The phase names follow the enum's declaration order, because each is reached by casting its
    // index.
    const QStringList phases{QStringLiteral("stopping"), QStringLiteral("finalizing"),
                             QStringLiteral("preparingTransfer"), QStringLiteral("transferring"),
                             QStringLiteral("verifying"), QStringLiteral("saving"),
                             QStringLiteral("awaitingCommit"), QStringLiteral("failed")};
    for (int i = 0; i < phases.size(); ++i)
        EXPECT_EQ(rawValue(static_cast<Phase>(i)), phases[i]);
}

} // namespace
} // namespace kavro

namespace kavro {
namespace {

TEST(KavroScriptTest, CodesTheServiceRecord)
{
    // A script has the keys id, title, original and an integer updated_at. "\/" reads as "/" and
    // is written back escaped.
    const QByteArray full = R"({"id":"A1","title":"T\/1","original":"Line one\nline two","updated_at":1800000000})";
    const auto script = JsonReader::decode<KavroScript>(full);
    EXPECT_EQ(script, (KavroScript {QStringLiteral("A1"), QStringLiteral("T/1"),
                                    QStringLiteral("Line one\nline two"), qint64(1'800'000'000)}));
    EXPECT_EQ(JsonWriter::encode(script), full);

    // Without a time the key is left out; null reads as absent; unknown keys are ignored.
    const auto bare = JsonReader::decode<KavroScript>(
        QByteArray(R"({"id":"A","title":"","original":"x","updated_at":null,"extra":1})"));
    EXPECT_FALSE(bare.updated_at);
    EXPECT_EQ(JsonWriter::encode(bare), QByteArray(R"({"id":"A","title":"","original":"x"})"));

    // A missing id, a non-string original and a fractional updated_at each throw DecodingError.
    for (const char* broken : {R"({"title":"","original":"x"})", R"({"id":"A","title":"","original":7})",
                               R"({"id":"A","title":"","original":"x","updated_at":1.5})"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(JsonReader::decode<KavroScript>(QByteArray(broken)), DecodingError);
    }
}

} // namespace
} // namespace kavro
