// The recording screen's per-account memory through a real INI settings file:
// round trips, what an unreadable value reads as, the exact stored form and
// the separation of accounts.

#include "camera/KavroRecordingPreferences.h"

#include "account/VrelV2Account.h"
#include "platform/SettingsStore.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace kavro {
namespace {

using Orientation = KavroRecordingOrientation;

// A non-ASCII account ID, so key derivation and saving are exercised with non-ASCII text.
const QString kAccount = QStringLiteral("account-é");
const QString kOther = QStringLiteral("account-2");

// Each test gets a fresh temporary directory holding its own settings.ini.
class RecordingPreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a valid directory, path() would point nowhere and the store could not be opened.
        ASSERT_TRUE(home.isValid());
        store = std::make_unique<IniSettingsStore>(path());
    }

    QString path() const { return home.filePath(QStringLiteral("settings.ini")); }

    // Writes the file and opens it again, so what is read is what the file holds.
    void reopen()
    {
        // sync must succeed before the store object is replaced. The new object then reads only
        // what reached the file.
        ASSERT_TRUE(store->sync());
        store = std::make_unique<IniSettingsStore>(path());
    }

    QTemporaryDir home;
    std::unique_ptr<IniSettingsStore> store;
};

// The key is a fixed prefix followed by a 64-hex-digit digest of the account, so the account ID
// itself never appears in the settings file.
TEST_F(RecordingPreferencesTest, KeyIsThePrefixAndTheAccountDigest)
{
    EXPECT_EQ(KavroRecordingPreferences::defaultsKey(kAccount),
              QStringLiteral("KavroVrel.recordingPreferences."
                             "50b9e9380965172dc7a75b0014cbb250ff8c363e563e01814d56f08fc6abfbe0"));
    // Signed out: the digest of "SignedOut", never the word.
    EXPECT_EQ(KavroRecordingPreferences::defaultsKey(std::nullopt),
              QStringLiteral("KavroVrel.recordingPreferences."
                             "809fccbed9d417f916b94d9cca7f5f9de0fa98d1a1f0abc5a851ed9ea3386b08"));
}

TEST_F(RecordingPreferencesTest, NeverStoredLoadsEmptyAndSavedRecordsComeBackExactly)
{
    // A record never saved loads as all-absent, and loading it does not create the key.
    EXPECT_EQ(KavroRecordingPreferences::load(kAccount, *store), KavroRecordingPreferences{});
    EXPECT_FALSE(store->contains(KavroRecordingPreferences::defaultsKey(kAccount)));

    // Each field is covered both present and absent. An empty camera string is kept apart from an
    // absent one, and a path-like camera name with a space and a non-ASCII character must survive
    // the round trip.
    const KavroRecordingPreferences records[] = {
        {QStringLiteral("sony"), Orientation::landscape},
        {QStringLiteral("mac-local-/dev/v4l/by-id/usb-Cam é"), std::nullopt},
        {std::nullopt, Orientation::portrait},
        {QString(), Orientation::landscape},
        {},
    };
    for (const KavroRecordingPreferences& record : records) {
        SCOPED_TRACE(JsonWriter::encode(record).toStdString());
        // Every save replaces the record under the same key, so each load sees only the latest
        // save.
        record.save(kAccount, *store);
        reopen();
        EXPECT_EQ(KavroRecordingPreferences::load(kAccount, *store), record);
    }
}

// Absent fields are left out of the JSON, not written as null; an all-absent record is "{}".
TEST_F(RecordingPreferencesTest, AbsentFieldsAreNotWritten)
{
    const QString key = KavroRecordingPreferences::defaultsKey(kAccount);
    struct Case {
        KavroRecordingPreferences record;
        const char* json;
    };
    const Case cases[] = {
        {{std::nullopt, Orientation::landscape}, R"({"orientation":"landscape"})"},
        {{QStringLiteral("sony"), std::nullopt}, R"({"cameraSelection":"sony"})"},
        {{QStringLiteral("sony"), Orientation::portrait}, R"({"cameraSelection":"sony","orientation":"portrait"})"},
        {{}, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        c.record.save(kAccount, *store);
        // data() reads the raw stored bytes, so the test sees exactly what save wrote.
        const std::optional<QByteArray> stored = store->data(key);
        ASSERT_TRUE(stored);
        // Key order carries no meaning: compare the documents.
        EXPECT_EQ(nlohmann::json::parse(stored->toStdString()), nlohmann::json::parse(c.json));
    }
}

TEST_F(RecordingPreferencesTest, UnreadableValuesLoadEmptyAndStayUntilTheNextSave)
{
    const QString key = KavroRecordingPreferences::defaultsKey(kAccount);
    struct Case {
        const char* name;
        QVariant stored;
    };
    // The orientation must match its stored word exactly, including case.
    const Case cases[] = {
        {"unknown orientation", QByteArray(R"({"cameraSelection":"sony","orientation":"upsideDown"})")},
        {"orientation in another case", QByteArray(R"({"orientation":"Landscape"})")},
        {"not JSON", QByteArray("camera=sony")},
        {"cut short", QByteArray(R"({"cameraSelection":"so)")},
        {"not an object", QByteArray(R"(["sony","portrait"])")},
        {"camera not text", QByteArray(R"({"cameraSelection":7})")},
        {"text instead of data", QVariant(QStringLiteral(R"({"orientation":"portrait"})"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store->setValue(key, c.stored);
        reopen();
        EXPECT_EQ(KavroRecordingPreferences::load(kAccount, *store), KavroRecordingPreferences{});
        // A failed load neither rewrites nor removes the stored value.
        EXPECT_EQ(store->value(key), c.stored);
    }

    // The next save replaces it.
    const KavroRecordingPreferences chosen{QStringLiteral("local"), Orientation::portrait};
    // Saving overwrites the unreadable value left by the last case.
    chosen.save(kAccount, *store);
    EXPECT_EQ(KavroRecordingPreferences::load(kAccount, *store), chosen);
}

TEST_F(RecordingPreferencesTest, NullAndUnknownKeysReadAsAbsentAndIgnored)
{
    // A null field reads as absent, and the unknown "zoom" key is ignored without making the whole
    // record unreadable.
    store->setData(KavroRecordingPreferences::defaultsKey(kAccount),
                   R"({"cameraSelection":null,"orientation":"landscape","zoom":2})");
    EXPECT_EQ(KavroRecordingPreferences::load(kAccount, *store),
              (KavroRecordingPreferences{std::nullopt, Orientation::landscape}));
}

TEST_F(RecordingPreferencesTest, AccountsKeepSeparateRecords)
{
    const KavroRecordingPreferences mine{QStringLiteral("sony"), Orientation::landscape};
    const KavroRecordingPreferences theirs{QStringLiteral("local"), Orientation::portrait};
    const KavroRecordingPreferences signedOut{std::nullopt, Orientation::landscape};
    mine.save(kAccount, *store);
    // Saving one account's record creates nothing for another account or for signed out.
    EXPECT_EQ(KavroRecordingPreferences::load(kOther, *store), KavroRecordingPreferences{});
    EXPECT_EQ(KavroRecordingPreferences::load(std::nullopt, *store), KavroRecordingPreferences{});

    theirs.save(kOther, *store);
    // The signed-out record has a key of its own, separate from every account's.
    signedOut.save(std::nullopt, *store);
    reopen();
    EXPECT_EQ(KavroRecordingPreferences::load(kAccount, *store), mine);
    EXPECT_EQ(KavroRecordingPreferences::load(kOther, *store), theirs);
    EXPECT_EQ(KavroRecordingPreferences::load(std::nullopt, *store), signedOut);

    // Deleting an account's local data takes its record and only its record.
    VrelV2Account::wipeLocalAccountData(kAccount, *store);
    EXPECT_FALSE(store->contains(KavroRecordingPreferences::defaultsKey(kAccount)));
    EXPECT_EQ(KavroRecordingPreferences::load(kOther, *store), theirs);
}

} // namespace
} // namespace kavro
