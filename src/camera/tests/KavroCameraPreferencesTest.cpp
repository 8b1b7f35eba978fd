// The remembered camera set-up: validity, load and save through a real INI
// settings file, remember and the commands that re-apply a record.

#include "camera/KavroCameraPreferences.h"

#include "base/Error.h"
#include "base/Json.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"

#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

using Setting = VrelV2CaptureControlCommand::Setting;

// The account every test saves and loads under; its accountKey names the stored record.
const QString kAccount = QStringLiteral("account-7");
// Expected failures: kIdentity for any record that breaks a rule or belongs to another account,
// kOversized for the byte and lens limits.
const QString kIdentity = QStringLiteral("The remote response did not match this capture’s identity.");
const QString kOversized = QStringLiteral("This device message is larger than the supported connection limit.");

// Valid controls for one device that lists itself as its only available device, with bias inside
// −2..2 and zoom inside 1..4; vary bias or zoom to tell remembered versions apart.
VrelV2CaptureControls controlsOf(const QString& id, double bias = 0.5, double zoom = 2)
{
    VrelV2CaptureControls c;
    c.device = {id, QStringLiteral("Cam ") + id, QStringLiteral("external"), std::nullopt};
    c.availableDevices = {c.device};
    c.exposureModes = {QStringLiteral("locked"), QStringLiteral("auto")};
    // Modes start locked, so the restore test has something to turn back to automatic.
    c.exposureMode = QStringLiteral("locked");
    c.focusModes = {QStringLiteral("locked"), QStringLiteral("continuous"), QStringLiteral("auto")};
    c.focusMode = QStringLiteral("locked");
    c.whiteBalanceModes = {QStringLiteral("locked")};
    c.whiteBalanceMode = QStringLiteral("locked");
    c.biasRange = VrelV2CaptureControls::Range{-2, 2};
    c.bias = bias;
    c.zoomRange = VrelV2CaptureControls::Range{1, 4};
    c.zoom = zoom;
    c.measuredAt = Date::fromTimeIntervalSinceReferenceDate(800000000.25);
    return c;
}

// Runs the callable and returns the message of a thrown Error, or nullopt; other exceptions
// propagate.
std::optional<QString> failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& error) {
        return error.message();
    }
    return std::nullopt;
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // Each test gets its own INI file inside a temporary directory that goes away with the
        // fixture.
        store = std::make_unique<IniSettingsStore>(home.filePath(QStringLiteral("settings.ini")));
    }
    QTemporaryDir home;
    std::unique_ptr<IniSettingsStore> store;
};

TEST_F(PreferencesTest, NothingStoredGivesAFreshRecordAndLeavesTheStoreAlone)
{
    const KavroCameraPreferences record = KavroCameraPreferences::load(kAccount, *store);
    EXPECT_EQ(record, KavroCameraPreferences::fresh(kAccount));
    EXPECT_EQ(record.schema, 1);
    EXPECT_EQ(record.accountKey, accountKey(kAccount));
    EXPECT_FALSE(record.selectedDeviceID);
    EXPECT_TRUE(record.lenses.isEmpty());
    // Loading when nothing is stored must not write a fresh record back.
    EXPECT_TRUE(store->keys().isEmpty());
}

TEST_F(PreferencesTest, RememberSaveAndLoadRoundTripThroughTheFile)
{
    KavroCameraPreferences record = KavroCameraPreferences::fresh(kAccount);
    record.remember(controlsOf(QStringLiteral("cam-a")), QStringLiteral("1920x1080-30"));
    record.remember(controlsOf(QStringLiteral("cam-b")), QStringLiteral("1280x720-60"));
    EXPECT_EQ(record.selectedDeviceID, QStringLiteral("cam-b"));
    // Remembering cam-a again replaces its lens rather than adding one, and the most recently
    // remembered device becomes the selected one.
    record.remember(controlsOf(QStringLiteral("cam-a"), 1.0), QStringLiteral("640x480-30"));
    EXPECT_EQ(record.selectedDeviceID, QStringLiteral("cam-a"));
    record.save(kAccount, *store);

    // A second store opened on the same file shows that save reached the file, not only the first
    // store object.
    const auto reopened = IniSettingsStore(home.filePath(QStringLiteral("settings.ini")));
    // The record is stored under KavroVrel.cameraPreferences. followed by the account key.
    const std::optional<QByteArray> bytes = reopened.data(QStringLiteral("KavroVrel.cameraPreferences.") + accountKey(kAccount));
    ASSERT_TRUE(bytes);
    const nlohmann::json json = nlohmann::json::parse(bytes->toStdString());
    EXPECT_EQ(json["schema"], 1);
    EXPECT_EQ(json["lenses"]["cam-a"]["formatID"], "640x480-30");
    // measuredAt is kept as the raw reference-date interval, fraction included.
    EXPECT_EQ(json["lenses"]["cam-a"]["controls"]["measuredAt"], 800000000.25);
    EXPECT_EQ(KavroCameraPreferences::load(kAccount, reopened), record);
}

// Stored values that break a rule are refused whole and left in place.
TEST_F(PreferencesTest, StoredRecordsThatBreakARuleAreRefused)
{
    KavroCameraPreferences good = KavroCameraPreferences::fresh(kAccount);
    good.remember(controlsOf(QStringLiteral("cam-a")), QStringLiteral("1920x1080-30"));
    const auto encoded = [](const KavroCameraPreferences& r) { return JsonWriter::encode(r); };

    KavroCameraPreferences noLens = good;
    // Selected device with no lens stored for it.
    noLens.selectedDeviceID = QStringLiteral("cam-z");
    KavroCameraPreferences wrongKey = good;
    // The cam-x key holds cam-a's lens, so the key and the lens's device disagree.
    wrongKey.lenses.insert(QStringLiteral("cam-x"), good.lenses.value(QStringLiteral("cam-a")));
    KavroCameraPreferences otherSchema = good;
    otherSchema.schema = 2;
    KavroCameraPreferences upperKey = good;
    upperKey.accountKey = upperKey.accountKey.toUpper();
    KavroCameraPreferences longFormat = good;
    // 61 characters, one past the 60-byte format limit accepted in RememberLimitsFormatAndLenses.
    longFormat.lenses[QStringLiteral("cam-a")].formatID = QString(61, QLatin1Char('f'));

    QByteArray padded = encoded(good);
    // Trailing spaces bring the encoding to maximumStoredBytes + 1; the case label names this as
    // 262,145, so the limit is 262,144 bytes.
    padded.append(QByteArray(KavroCameraPreferences::maximumStoredBytes + 1 - padded.size(), ' '));

    const struct {
        const char* name;
        QByteArray stored;
        QString expected;
    } cases[] = {
        {"selection without a lens", encoded(noLens), kIdentity},
        {"lens under another key", encoded(wrongKey), kIdentity},
        {"another schema", encoded(otherSchema), kIdentity},
        {"account key not lower case", encoded(upperKey), kIdentity},
        {"61-byte format", encoded(longFormat), kIdentity},
        {"another account", encoded(KavroCameraPreferences::fresh(QStringLiteral("someone-else"))), kIdentity},
        {"262,145 bytes", padded, kOversized},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = KavroCameraPreferences::storageKey(kAccount);
        store->setData(key, c.stored);
        EXPECT_EQ(failureOf([&] { KavroCameraPreferences::load(kAccount, *store); }), c.expected);
        // Every refusal must leave the stored bytes exactly as they were.
        EXPECT_EQ(store->data(key), c.stored);
    }
    store->setData(KavroCameraPreferences::storageKey(kAccount), "not json");
    // Data that is not JSON is refused as well, but its sentence is not pinned here.
    EXPECT_TRUE(failureOf([&] { KavroCameraPreferences::load(kAccount, *store); }));
    // Exactly at the limit is read (whitespace after the object).
    QByteArray atLimit = encoded(good);
    // Pads to exactly maximumStoredBytes, one byte under the refused case.
    atLimit.append(QByteArray(KavroCameraPreferences::maximumStoredBytes - atLimit.size(), ' '));
    store->setData(KavroCameraPreferences::storageKey(kAccount), atLimit);
    EXPECT_EQ(KavroCameraPreferences::load(kAccount, *store), good);
}

TEST_F(PreferencesTest, RememberLimitsFormatAndLenses)
{
    KavroCameraPreferences record = KavroCameraPreferences::fresh(kAccount);
    // Both a 61-character format and an empty one are refused with the identity sentence.
    EXPECT_EQ(failureOf([&] { record.remember(controlsOf(QStringLiteral("cam")), QString(61, QLatin1Char('f'))); }), kIdentity);
    EXPECT_EQ(failureOf([&] { record.remember(controlsOf(QStringLiteral("cam")), QString()); }), kIdentity);
    VrelV2CaptureControls invalid = controlsOf(QStringLiteral("cam"));
    invalid.availableDevices.clear();
    // Controls whose device is missing from their own availableDevices.
    EXPECT_EQ(failureOf([&] { record.remember(invalid, QStringLiteral("1x1-1")); }), kIdentity);
    // Refused remembers leave the record unchanged.
    EXPECT_EQ(record, KavroCameraPreferences::fresh(kAccount));
    // Four 3-byte characters and 48 more: 60 bytes.
    record.remember(controlsOf(QStringLiteral("cam")), QStringLiteral("€€€€") + QString(48, QLatin1Char('f')));

    // The format above is accepted although it is only 52 characters long, so the limit counts
    // encoded bytes; cam plus i from 1 to maximumLenses − 1 then fills the record, and the assert
    // pins that maximum at 32.
    for (int i = 1; i < KavroCameraPreferences::maximumLenses; ++i)
        record.remember(controlsOf(QStringLiteral("cam-%1").arg(i)), QStringLiteral("1x1-1"));
    ASSERT_EQ(record.lenses.size(), 32);
    const KavroCameraPreferences full = record;
    // A 33rd device is refused as oversized and the full record stays as it was.
    EXPECT_EQ(failureOf([&] { record.remember(controlsOf(QStringLiteral("cam-33")), QStringLiteral("1x1-1")); }), kOversized);
    EXPECT_EQ(record, full);
    // A device already stored can still be updated when the record is full, and it becomes the
    // selected one.
    record.remember(controlsOf(QStringLiteral("cam-5"), -1), QStringLiteral("2x2-2"));
    EXPECT_EQ(record.selectedDeviceID, QStringLiteral("cam-5"));
    record.save(kAccount, *store);
    EXPECT_EQ(KavroCameraPreferences::load(kAccount, *store), record);
}

TEST_F(PreferencesTest, SaveWritesNothingForAnInvalidRecordOrAnotherAccount)
{
    KavroCameraPreferences record = KavroCameraPreferences::fresh(kAccount);
    record.remember(controlsOf(QStringLiteral("cam")), QStringLiteral("1x1-1"));
    // save refuses an account other than the record's own.
    EXPECT_EQ(failureOf([&] { record.save(QStringLiteral("someone-else"), *store); }), kIdentity);
    KavroCameraPreferences broken = record;
    broken.selectedDeviceID = QStringLiteral("gone");
    EXPECT_EQ(failureOf([&] { broken.save(kAccount, *store); }), kIdentity);
    KavroCameraPreferences huge = record;
    VrelV2CaptureControls wide = controlsOf(QString(500, QLatin1Char('w')));
    // Each lens carries 32 device entries with fields of about 500 characters, so 31 lenses exceed
    // the stored-byte limit, while each remember stays within 32 lenses and succeeds.
    for (int i = 0; i < 31; ++i)
        wide.availableDevices.append({QString(500, QLatin1Char('a' + i % 26)) + QString::number(i), QString(500, QLatin1Char('n')),
                                      QStringLiteral("front"), std::nullopt});
    for (int i = 0; i < 31; ++i) {
        VrelV2CaptureControls lens = wide;
        // Index 0 is the wide device itself, so each lens uses one of the 31 added entries as its
        // device.
        lens.device = wide.availableDevices.at(i + 1);
        huge.remember(lens, QStringLiteral("1x1-1"));
    }
    EXPECT_EQ(failureOf([&] { huge.save(kAccount, *store); }), kOversized);
    // No key at all: every refused save left the store empty.
    EXPECT_TRUE(store->keys().isEmpty());
}

TEST_F(PreferencesTest, RestoreCommandsPutModesBackToAutomaticAndRestoreBiasAndZoom)
{
    KavroCameraPreferences record = KavroCameraPreferences::fresh(kAccount);
    // Remembered bias −1.5 and zoom 3 differ from the current 0 and 1, so both must be restored.
    record.remember(controlsOf(QStringLiteral("cam"), -1.5, 3), QStringLiteral("1x1-1"));
    const VrelV2CaptureControls current = controlsOf(QStringLiteral("cam"), 0, 1);
    // Exposure goes back to auto and focus to continuous, then bias and zoom follow, in this
    // order.
    const QList<VrelV2CaptureControlCommand> expected{
        {QStringLiteral("cam"), Setting::exposureMode(QStringLiteral("auto"))},
        {QStringLiteral("cam"), Setting::focusMode(QStringLiteral("continuous"))},
        {QStringLiteral("cam"), Setting::exposureBias(-1.5)},
        {QStringLiteral("cam"), Setting::zoom(3)},
    };
    EXPECT_EQ(record.restoreCommands(current), expected);

    // A zoom outside today's range is dropped, the rest stays.
    VrelV2CaptureControls narrower = current;
    narrower.zoomRange = VrelV2CaptureControls::Range{1, 2};
    // Zoom 3 lies outside 1..2, so only the first three commands remain.
    EXPECT_EQ(record.restoreCommands(narrower), expected.mid(0, 3));
    // Another device: only the automatic modes.
    EXPECT_EQ(record.restoreCommands(controlsOf(QStringLiteral("other"))).size(), 2);
    // An invalid record: nothing at all.
    record.selectedDeviceID = QStringLiteral("gone");
    EXPECT_TRUE(record.restoreCommands(current).isEmpty());
}

} // namespace
} // namespace kavro
