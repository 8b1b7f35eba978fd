/*
 * Checks that each StandardFolder maps to the matching writable QStandardPaths location.
 * standardPath must join a relative path under that location, dropping a trailing slash, and must
 * give an empty result for absolute paths or any path that climbs out. Account keys and digests
 * are the lowercase SHA-256 hex of the identifier's UTF-8 bytes, and a missing identifier is
 * hashed as SignedOut.
 */
#include "platform/AccountKey.h"
#include "platform/StandardFolders.h"

#include <QtCore/QStandardPaths>
#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(StandardFolders, MapToTheDesktopsFolders)
{
    const struct {
        StandardFolder folder;
        QStandardPaths::StandardLocation location;
    } cases[] = {
        {StandardFolder::documents, QStandardPaths::DocumentsLocation},
        {StandardFolder::applicationSupport, QStandardPaths::GenericDataLocation},
        {StandardFolder::caches, QStandardPaths::GenericCacheLocation},
        {StandardFolder::videos, QStandardPaths::MoviesLocation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.folder));
        const QString expected = QStandardPaths::writableLocation(c.location);
        // An empty location would make both sides empty and the comparisons pass meaninglessly, so
        // the case stops.
        ASSERT_FALSE(expected.isEmpty());
        EXPECT_EQ(standardFolder(c.folder), expected);
        EXPECT_EQ(standardPath(c.folder, QStringLiteral("KavroVrel/Camera/abc/")),
                  expected + QStringLiteral("/KavroVrel/Camera/abc"));
    }
}

TEST(StandardFolders, RefusesPathsThatLeaveTheFolder)
{
    for (const char* path : {"/etc/passwd", "..", "../x", "KavroVrel/../../x"}) {
        SCOPED_TRACE(path);
        // The refusal is an empty string, for the absolute path and for each path whose ".." steps
        // end above the folder.
        EXPECT_TRUE(standardPath(StandardFolder::applicationSupport, QString::fromLatin1(path)).isEmpty());
    }
    // Climbing that stays inside is only a spelling.
    EXPECT_EQ(standardPath(StandardFolder::caches, QStringLiteral("KavroVrel/x/../LocalSpeechModels")),
              standardFolder(StandardFolder::caches) + QStringLiteral("/KavroVrel/LocalSpeechModels"));
}

TEST(AccountKey, IsTheLowercaseSha256OfTheIdentifiersUtf8)
{
    // echo -n 'SignedOut' | sha256sum
    const QString signedOut = QStringLiteral("809fccbed9d417f916b94d9cca7f5f9de0fa98d1a1f0abc5a851ed9ea3386b08");
    EXPECT_EQ(accountKey(QStringLiteral("SignedOut")), signedOut);
    // With no identifier, the digest equals the key of the literal identifier SignedOut.
    EXPECT_EQ(accountDigest(std::nullopt), signedOut);
    // printf 'é' | sha256sum  (two UTF-8 bytes, not one Latin-1 byte)
    EXPECT_EQ(accountKey(QStringLiteral("é")),
              QStringLiteral("4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c"));
    EXPECT_EQ(accountDigest(QStringLiteral("000123.abc")),
              QStringLiteral("09619d8fe844bc6725fe14dc6eacce4beb24b2c2005f948b0e66d5dc428cc6d3"));
    // An empty identifier is an account, not "signed out".
    EXPECT_EQ(accountDigest(QString()),
              QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

} // namespace
} // namespace kavro
