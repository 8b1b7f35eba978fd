/*
 * Runs one contract against the in-memory and INI-file settings stores, each built in a fresh
 * temporary folder, then checks the INI store across reopening and its default file. The contract
 * covers absent keys, text and byte values kept apart in one key space, and awkward text
 * round-tripping. It also checks that keys are kept exactly as given, including slashes,
 * backslashes, percent signs and INI punctuation, and removed one at a time. keys() is compared
 * with a sorted list, so both stores must return their keys sorted.
 */
#include "platform/SettingsStore.h"

#include <QtCore/QDir>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kavro {
namespace {

// Keys that QSettings would otherwise read as groups, escapes or INI syntax.
const QStringList kAwkwardKeys = {
    QStringLiteral("KavroVrel.deviceRole"),
    QStringLiteral("KavroVrel.cameraSelection.team/alice.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"),
    QStringLiteral("KavroVrel.cameraSelection.a//b/.X"),
    QStringLiteral("KavroVrel.x\\y"),
    QStringLiteral("KavroVrel.percent%2F.literal"),
    QStringLiteral("KavroVrel.spaces and = ; # [brackets]"),
    QStringLiteral("KavroVrel.ünïcödé.名前"),
    QStringLiteral("/leading.slash"),
    QStringLiteral("General"),
};

// The instance parameter is a name and a factory given the fixture's temporary folder; the
// in-memory factory ignores the folder.
struct StoreFactory {
    const char* name;
    std::function<std::unique_ptr<SettingsStore>(const QString& dir)> make;
    friend void PrintTo(const StoreFactory& factory, std::ostream* os) { *os << factory.name; }
};

// Each test gets its own temporary folder, so the INI file starts absent and is removed with the
// folder after the test.
class SettingsStoreContract : public ::testing::TestWithParam<StoreFactory> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = GetParam().make(m_dir.path());
    }
    // Declared before m_store, so the store is destroyed before the folder is removed.
    QTemporaryDir m_dir;
    std::unique_ptr<SettingsStore> m_store;
};

// Every accessor reports an absent key as empty or false, and removing an absent key must not
// throw.
TEST_P(SettingsStoreContract, AbsentKeysGiveNothing)
{
    EXPECT_FALSE(m_store->value(QStringLiteral("KavroVrel.deviceRole")));
    EXPECT_FALSE(m_store->string(QStringLiteral("KavroVrel.deviceRole")));
    EXPECT_FALSE(m_store->data(QStringLiteral("KavroVrel.deviceRole")));
    EXPECT_FALSE(m_store->contains(QStringLiteral("KavroVrel.deviceRole")));
    EXPECT_TRUE(m_store->keys().isEmpty());
    m_store->remove(QStringLiteral("KavroVrel.deviceRole"));
}

TEST_P(SettingsStoreContract, KeepsTextAndDataApart)
{
    // Holds a zero byte, a high byte, and text that looks like QSettings byte-array and group
    // syntax, so a store that parsed or escaped it loosely would change it.
    const QByteArray bytes("\0\x01\xff@ByteArray(x)\n[General]", 25);
    m_store->setData(QStringLiteral("KavroVrel.prompter.k"), bytes);
    m_store->setString(QStringLiteral("KavroVrel.deviceRole"), QStringLiteral("Camera"));
    m_store->setData(QStringLiteral("KavroVrel.empty"), QByteArray());

    // A key written as data is not readable as text, and a key written as text is not readable as
    // data: each accessor returns only values of its own kind.
    EXPECT_EQ(m_store->data(QStringLiteral("KavroVrel.prompter.k")), bytes);
    EXPECT_FALSE(m_store->string(QStringLiteral("KavroVrel.prompter.k")));
    EXPECT_EQ(m_store->string(QStringLiteral("KavroVrel.deviceRole")), QStringLiteral("Camera"));
    EXPECT_FALSE(m_store->data(QStringLiteral("KavroVrel.deviceRole")));
    // An empty data value is present, not absent.
    EXPECT_EQ(m_store->data(QStringLiteral("KavroVrel.empty")), QByteArray());
}

// Each text overwrites the same key in turn; the empty string must come back present and empty.
TEST_P(SettingsStoreContract, TextWithInterestingCharactersRoundTrips)
{
    const QStringList texts = {QStringLiteral("@String(x)"), QStringLiteral("a, b, c"), QStringLiteral("line\nbreak"),
                               QStringLiteral(""), QStringLiteral("\"quoted\" ;#"), QStringLiteral("ünï 名前")};
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        m_store->setString(QStringLiteral("KavroVrel.t"), text);
        EXPECT_EQ(m_store->string(QStringLiteral("KavroVrel.t")), text);
    }
}

// Each value is its key's index, so a key mixed up with another reads a different number.
TEST_P(SettingsStoreContract, KeysAreKeptExactlyAndRemovedOneByOne)
{
    for (qsizetype i = 0; i < kAwkwardKeys.size(); ++i)
        m_store->setString(kAwkwardKeys[i], QString::number(i));

    QStringList expected = kAwkwardKeys;
    // The comparison uses a sorted copy, so keys() must come back sorted regardless of insertion
    // order.
    expected.sort();
    EXPECT_EQ(m_store->keys(), expected);
    for (qsizetype i = 0; i < kAwkwardKeys.size(); ++i) {
        SCOPED_TRACE(kAwkwardKeys[i].toStdString());
        EXPECT_EQ(m_store->string(kAwkwardKeys[i]), QString::number(i));
    }

    // Removing a key that is a prefix of others, or the empty key, touches nothing else.
    m_store->remove(QStringLiteral("KavroVrel.cameraSelection.team"));
    // Removing the empty key must change nothing rather than clear the store, just as removing the
    // prefix "KavroVrel.cameraSelection.team" must leave the longer key that starts with it.
    m_store->remove(QString());
    EXPECT_EQ(m_store->keys(), expected);

    // Removes only the key at index 1, the one containing a slash; the expected list drops only
    // that entry.
    m_store->remove(kAwkwardKeys[1]);
    expected.removeOne(kAwkwardKeys[1]);
    EXPECT_EQ(m_store->keys(), expected);
    EXPECT_FALSE(m_store->contains(kAwkwardKeys[1]));
}

// Setting data over a string replaces it under the same key rather than adding a second entry, and
// the old text is gone.
TEST_P(SettingsStoreContract, OverwritingReplacesTheValue)
{
    m_store->setString(QStringLiteral("KavroVrel.deviceRole"), QStringLiteral("Camera"));
    m_store->setData(QStringLiteral("KavroVrel.deviceRole"), QByteArray("x"));
    EXPECT_FALSE(m_store->string(QStringLiteral("KavroVrel.deviceRole")));
    EXPECT_EQ(m_store->data(QStringLiteral("KavroVrel.deviceRole")), QByteArray("x"));
    EXPECT_EQ(m_store->keys().size(), 1);
}

// Every contract test runs on both stores; the INI store writes s.ini in the test's folder.
INSTANTIATE_TEST_SUITE_P(
    Stores, SettingsStoreContract,
    ::testing::Values(StoreFactory{"InMemory", [](const QString&) { return std::make_unique<InMemorySettingsStore>(); }},
                      StoreFactory{"IniFile",
                                   [](const QString& dir) {
                                       return std::make_unique<IniSettingsStore>(dir + QStringLiteral("/s.ini"));
                                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes each awkward key with itself as the value, plus one byte value, then syncs and closes the
// store. A new store on the same file must read all of them back: 9 + 1 = 10 keys.
TEST(IniSettingsStore, ValuesSurviveReopening)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("s.ini"));
    // 16 bytes: JSON-like text, a zero byte and a tail, so reading must not stop at the zero.
    const QByteArray bytes("{\"state\":1}\0tail", 16);
    {
        IniSettingsStore store(path);
        for (const QString& key : kAwkwardKeys)
            store.setString(key, key);
        store.setData(QStringLiteral("KavroVrel.prompter.k"), bytes);
        // Sync must succeed before the scope closes the store, so the reopened store reads what is
        // in the file.
        ASSERT_TRUE(store.sync());
    }
    IniSettingsStore reopened(path);
    for (const QString& key : kAwkwardKeys) {
        SCOPED_TRACE(key.toStdString());
        EXPECT_EQ(reopened.string(key), key);
    }
    EXPECT_EQ(reopened.data(QStringLiteral("KavroVrel.prompter.k")), bytes);
    EXPECT_EQ(reopened.keys().size(), kAwkwardKeys.size() + 1);
}

// With no path given, the file is KavroVrel/KavroVrel.ini under the generic config location;
// cleanPath on both sides ignores doubled or trailing separators.
TEST(IniSettingsStore, DefaultFileIsTheApplicationsInTheConfigFolder)
{
    IniSettingsStore store;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    EXPECT_EQ(QDir::cleanPath(store.filePath()), QDir::cleanPath(config + QStringLiteral("/KavroVrel/KavroVrel.ini")));
}

} // namespace
} // namespace kavro
