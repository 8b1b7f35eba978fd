// The transfer's file work on its own: names and digests from outside, the
// source that refuses a file changed under it, the receiver's checks and
// commit, and the receiving storage's listing and clean-up.
#include "link/VrelLinkFileReceiver.h"
#include "link/VrelLinkFileSource.h"
#include "link/VrelLinkFileStorage.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

namespace kavro {
namespace {

using Kind = VrelLinkFileError::Kind;

// Runs the work and returns the kind of any VrelLinkFileError it throws, or nullopt if it returns
// normally. Other exceptions, such as FileError, pass through to the caller. A failed ASSERT
// inside the work only returns from the lambda, so it also gives nullopt.
template <typename F>
std::optional<Kind> failureOf(F&& work)
{
    try {
        work();
    } catch (const VrelLinkFileError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// A failed ASSERT here returns from this helper, not from the test that called it.
void writeBytes(const QString& path, const QByteArray& data, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    ASSERT_TRUE(file.open(mode));
    file.write(data);
}

TEST(VrelLinkFileNames, SanitizedNamesKeepOnlyOneSafeComponent)
{
    // A character that takes four bytes in UTF-8, and one that takes three. The name budget is
    // counted in UTF-8 bytes.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xAC");
    const QString threeByte = QString::fromUtf8("\xE6\x97\xA5");
    struct Case {
        QString name;
        QString expected;
    };
    // The budget is 180 UTF-8 bytes: 200 'a' becomes 180, and 70 three-byte characters become 60
    // (180 bytes). With 179 'b' plus a four-byte character, the total would be 183, so the
    // character is dropped whole. A Thai letter (3 bytes) plus 44 four-byte characters makes 179
    // bytes; a 45th would make 183. Names that come out empty or as dots become "Recording.mov".
    // Slashes, backslashes, control characters and U+202E are removed, while dots and letter case
    // are kept.
    const QList<Case> cases = {
        {QString(), QStringLiteral("Recording.mov")},
        {QStringLiteral("."), QStringLiteral("Recording.mov")},
        {QStringLiteral(".."), QStringLiteral("Recording.mov")},
        {QStringLiteral(" . "), QStringLiteral("Recording.mov")},
        {QStringLiteral("   "), QStringLiteral("Recording.mov")},
        {QStringLiteral("\x01\x1f"), QStringLiteral("Recording.mov")},
        {QStringLiteral("../../etc/passwd"), QStringLiteral("....etcpasswd")},
        {QStringLiteral("a/b\\c.mov"), QStringLiteral("abc.mov")},
        {QStringLiteral("clip") + QChar(0x202E) + QStringLiteral("vom.exe"), QStringLiteral("clipvom.exe")},
        {QStringLiteral("TAKE.MOV"), QStringLiteral("TAKE.MOV")},
        {QString(200, QLatin1Char('a')), QString(180, QLatin1Char('a'))},
        {threeByte.repeated(70), threeByte.repeated(60)},
        {QString(179, QLatin1Char('b')) + emoji, QString(179, QLatin1Char('b'))},
        // The cut exposes a space, which goes too: a second pass keeps the name.
        {QString(179, QLatin1Char('a')) + QStringLiteral(" b"), QString(179, QLatin1Char('a'))},
        {QString(178, QLatin1Char('a')) + QStringLiteral(" ") + emoji, QString(178, QLatin1Char('a'))},
        // Next to a Thai letter the boundary finder splits emoji in halves;
        // the cut still keeps whole characters within the budget.
        {emoji.repeated(60) + QChar(0x0E01), emoji.repeated(45)},
        {QChar(0x0E01) + emoji.repeated(100), QChar(0x0E01) + emoji.repeated(44)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString cleaned = sanitizedFileName(c.name);
        EXPECT_EQ(cleaned, c.expected);
        // Cleaning must be idempotent: a name that has already been cleaned passes through
        // unchanged.
        EXPECT_EQ(sanitizedFileName(cleaned), cleaned);
        EXPECT_TRUE(isSafePathComponent(cleaned));
    }
    // The empty string is not reported as containing a non-lowercase-hex character.
    EXPECT_FALSE(containsNonLowercaseHex(QString()));
    EXPECT_FALSE(containsNonLowercaseHex(QStringLiteral("0123456789abcdef")));
    for (const char* bad : {"A", "g", " ", "0x"})
        EXPECT_TRUE(containsNonLowercaseHex(QString::fromLatin1(bad))) << bad;
    // The saved name is always "original", with a lower-cased extension. .m4v and .mp4 are kept,
    // while .avi and a name with no extension become .mov.
    EXPECT_EQ(originalFileName(QStringLiteral("a.M4V")), QStringLiteral("original.m4v"));
    EXPECT_EQ(originalFileName(QStringLiteral("a.avi")), QStringLiteral("original.mov"));
    EXPECT_EQ(originalFileName(QStringLiteral("noextension")), QStringLiteral("original.mov"));
    EXPECT_EQ(originalFileName(QStringLiteral("b.mp4")), QStringLiteral("original.mp4"));
}

class VrelLinkFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }
    QString path(const QString& name) const { return folder.filePath(name); }

    // Streams the whole source; returns what it handed out.
    static QByteArray drain(VrelLinkFileSource& source, qint64 bytes)
    {
        QByteArray all;
        while (all.size() < bytes)
            all += source.readChunk();
        return all;
    }

    QTemporaryDir folder;
    // A cancellation token shared by the test's sources and receivers. Cancelling it affects every
    // later use in the same test.
    std::shared_ptr<VrelLinkFileCancellation> cancellation = std::make_shared<VrelLinkFileCancellation>();
};

TEST_F(VrelLinkFiles, TheSourceRefusesBadFilesAndFilesChangedWhileSent)
{
    // One full 262'120-byte chunk plus a single byte, so the second read returns 1 byte.
    const QByteArray data = QByteArray(262'121, 'x');
    const QString original = path(QStringLiteral("take.mov"));
    writeBytes(original, data);

    VrelLinkFileSource good(original, cancellation);
    const VrelLinkFileSource::Prepared prepared = good.prepare();
    EXPECT_EQ(prepared.bytes, data.size());
    EXPECT_EQ(prepared.digest, sha256HexText(data));
    EXPECT_EQ(prepared.fileName, QStringLiteral("take.mov"));
    EXPECT_EQ(good.readChunk().size(), 262'120);
    EXPECT_EQ(good.readChunk().size(), 1);
    good.finish();
    // Once the prepared size has been handed out, any further read counts as a changed source.
    EXPECT_EQ(failureOf([&] { good.readChunk(); }), Kind::sourceChanged) << "never past the prepared size";

    // Bad sources.
    writeBytes(path(QStringLiteral("empty.mov")), {});
    QDir(folder.path()).mkdir(QStringLiteral("folder.mov"));
    QFile::link(original, path(QStringLiteral("link.mov")));
    // An empty file, a directory, a symbolic link, a missing file and a relative path are all
    // refused when prepare is called.
    for (const QString& bad : {path(QStringLiteral("empty.mov")), path(QStringLiteral("folder.mov")),
                               path(QStringLiteral("link.mov")), path(QStringLiteral("missing.mov")),
                               QStringLiteral("relative.mov")}) {
        VrelLinkFileSource source(bad, cancellation);
        EXPECT_EQ(failureOf([&] { source.prepare(); }), Kind::invalidSource) << bad.toStdString();
    }
    VrelLinkFileSource unopened(original, cancellation);
    // Reading before prepare is refused.
    EXPECT_EQ(failureOf([&] { unopened.readChunk(); }), Kind::invalidSource);

    // Changes after the offer.
    struct Change {
        const char* name;
        std::function<void(const QString&)> apply;
        bool failsWhileReading;
    };
    // Every change ends in sourceChanged by the time finish returns, whether the reads or finish
    // detect it. The in-place rewrite keeps the size, so only the content check can catch it.
    const QList<Change> changes = {
        {"appended", [](const QString& p) { writeBytes(p, "more", QIODevice::Append); }, false},
        {"truncated", [](const QString& p) { QFile::resize(p, 1000); }, true},
        {"rewritten in place", [](const QString& p) {
             QFile file(p);
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(5);
             file.write("y");
         }, false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        const QString copy = path(QStringLiteral("copy.mov"));
        QFile::remove(copy);
        writeBytes(copy, data);
        VrelLinkFileSource source(copy, cancellation);
        source.prepare();
        change.apply(copy);
        const std::optional<Kind> failure = failureOf([&] {
            drain(source, data.size());
            source.finish();
        });
        EXPECT_EQ(failure, Kind::sourceChanged);
    }
    // Cancelling stops the pre-hash.
    cancellation->cancel();
    VrelLinkFileSource cancelled(original, cancellation);
    EXPECT_EQ(failureOf([&] { cancelled.prepare(); }), Kind::cancelled);
}

// The pre-hash reads ahead of a hash on a thread of its own: a file many
// blocks long gets the digest OpenSSL gives it, and a cancel, a change or a
// failed read in the middle still ends it, with no thread left behind.
TEST_F(VrelLinkFiles, ThePreHashHashesBesideTheReadsAndStopsMidFile)
{
    // Several times the ring of blocks, ending inside one; every byte depends
    // on its place, so a block hashed twice, skipped or out of turn shows.
    QByteArray data(qsizetype(7 << 20) + 12'345, Qt::Uninitialized);
    quint32 seed = 1;
    for (char& byte : data) {
        // A fixed linear congruential step starting from seed 1, keeping the top byte of each
        // step. The bytes are the same on every run, and each one depends on its position.
        seed = seed * 1664525u + 1013904223u;
        byte = char(seed >> 24);
    }
    const QString original = path(QStringLiteral("long.mov"));
    writeBytes(original, data);
    // A joined thread can still be listed for a moment: join returns once the
    // thread has let go of its stack, before the kernel has reaped it. Such a
    // thread is already marked as exiting, so only the others count.
    const auto threads = [] {
        constexpr qulonglong exiting = 0x4; // PF_EXITING in the task's flags
        qsizetype live = 0;
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& task : tasks) {
            QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
            if (!stat.open(QIODevice::ReadOnly))
                continue; // reaped since the listing
            const QByteArray text = stat.readAll();
            // The name may hold spaces and brackets: the fields start after the last ')'.
            // After it come state, ppid, pgrp, session, tty, tpgid, then flags.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            // Field 6 after the name is the flags word. A task counts as live only if the exiting
            // bit is clear.
            if (fields.size() > 6 && !(fields[6].toULongLong() & exiting))
                ++live;
        }
        return live;
    };
    const qsizetype threadsBefore = threads();

    VrelLinkFileSource good(original, cancellation);
    const VrelLinkFileSource::Prepared prepared = good.prepare();
    EXPECT_EQ(prepared.bytes, data.size());
    EXPECT_EQ(prepared.digest, sha256HexText(data));
    // Compares against the openssl command line when it is installed, and is skipped otherwise.
    // With -r, the first space-separated field of the output is the digest.
    if (!QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) {
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"), {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), original});
        ASSERT_TRUE(openssl.waitForFinished(30'000));
        EXPECT_EQ(QString::fromLatin1(openssl.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0), prepared.digest);
    }
    // The pre-hash's thread has ended by the time prepare returns.
    EXPECT_EQ(threads(), threadsBefore);
    EXPECT_EQ(drain(good, data.size()), data) << "the stream starts again at the first byte";
    good.finish();

    struct Case {
        const char* name;
        // Runs during the third read of the copy, and returns an errno to fail that read with, or
        // 0 to let it succeed.
        std::function<int(const QString&, VrelLinkFileCancellation&)> atThirdRead; // errno to fail it with, or 0
        std::optional<Kind> failure;
        int readError;
    };
    const QList<Case> cases = {
        {"cancelled", [](const QString&, VrelLinkFileCancellation& c) { c.cancel(); return 0; }, Kind::cancelled, 0},
        {"cut short", [](const QString& p, VrelLinkFileCancellation&) { QFile::resize(p, 3 << 19); return 0; },
         Kind::sourceChanged, 0},
        {"grown", [](const QString& p, VrelLinkFileCancellation&) { writeBytes(p, "x", QIODevice::Append); return 0; },
         Kind::sourceChanged, 0},
        {"rewritten where already hashed", [](const QString& p, VrelLinkFileCancellation&) {
             QFile file(p);
             EXPECT_TRUE(file.open(QIODevice::ReadWrite));
             file.seek(10);
             file.write("y");
             return 0;
         }, Kind::sourceChanged, 0},
        {"read fails", [](const QString&, VrelLinkFileCancellation&) { return EIO; }, std::nullopt, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString copy = path(QStringLiteral("copy.mov"));
        QFile::remove(copy);
        writeBytes(copy, data);
        const auto ownCancellation = std::make_shared<VrelLinkFileCancellation>();
        int reads = 0;
        // Only reads of the copy are counted. The third one runs the case's action.
        FileSystemFaults faults([&](FileOperation operation, const QString& at) {
            if (operation != FileOperation::read || at != copy)
                return 0;
            return ++reads == 3 ? c.atThirdRead(copy, *ownCancellation) : 0;
        });
        VrelLinkFileSource source(copy, ownCancellation);
        int readError = 0;
        const std::optional<Kind> failure = failureOf([&] {
            // The FileError is caught here so that its errno can be kept apart from the kind that
            // failureOf reports.
            try {
                source.prepare();
            } catch (const FileError& error) {
                readError = error.errorNumber();
            }
        });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(readError, c.readError);
        if (c.failure == Kind::cancelled) {
            // Exactly three reads: the cancel from the third read stops the pre-hash before any
            // fourth.
            EXPECT_EQ(reads, 3) << "no block is read after the cancel";
        }
        EXPECT_EQ(threads(), threadsBefore);
        // After a failed prepare the file is closed, so a read gives cancelled if the token was
        // cancelled and invalidSource otherwise.
        EXPECT_EQ(failureOf([&] { source.readChunk(); }), ownCancellation->isCancelled() ? Kind::cancelled : Kind::invalidSource)
            << "a failed pre-hash closes the file";
    }
}

// A receipt's size and digest stand in for the pre-hash: the file is not
// read before the offer, and the hash taken beside the send proves the digest
// at the end, so a receipt the file does not match never completes a send.
// A receipt of another size, or with a digest that is not lowercase hex, is
// not used.
TEST_F(VrelLinkFiles, AKnownDigestReplacesThePreHashAndIsProvedAtTheEnd)
{
    // Three full chunks and 7 bytes more.
    const QByteArray data = QByteArray(3 * 262'120 + 7, 'k');
    const QString digest = sha256HexText(data);
    QString other = digest;
    // Changes only the first hex digit, so the result is still valid lowercase hex but is not this
    // file's digest.
    other[0] = other[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    const QString original = path(QStringLiteral("known.mov"));
    writeBytes(original, data);

    struct Case {
        const char* name;
        VrelLinkFileSource::Known known;
        bool preHashed;           // the file was read whole before the offer
        QString offered;          // the digest the offer carries
        std::optional<Kind> atEnd; // how finish ends
    };
    // A known digest is used only when the size matches and the digest is lowercase hex. Otherwise
    // the file is hashed before the offer and its real digest is offered. Offering a digest the
    // file does not have still streams every byte, and then fails at finish.
    const QList<Case> cases = {
        {"the receipt's digest", {data.size(), digest}, false, digest, std::nullopt},
        {"a digest the file does not have", {data.size(), other}, false, other, Kind::unofferedContent},
        {"another size", {data.size() + 1, other}, true, digest, std::nullopt},
        {"an upper-case digest", {data.size(), other.toUpper()}, true, digest, std::nullopt},
        {"no digest", {data.size(), QString()}, true, digest, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reads = 0;
        // Counts the reads of the original without injecting any fault, to show whether a pre-hash
        // ran.
        FileSystemFaults faults([&](FileOperation operation, const QString& at) {
            if (operation == FileOperation::read && at == original)
                ++reads;
            return 0;
        });
        VrelLinkFileSource source(original, cancellation);
        const VrelLinkFileSource::Prepared prepared = source.prepare(c.known);
        EXPECT_EQ(reads > 0, c.preHashed);
        EXPECT_EQ(prepared.bytes, data.size());
        EXPECT_EQ(prepared.digest, c.offered);
        const std::optional<Kind> failure = failureOf([&] {
            EXPECT_EQ(drain(source, data.size()), data);
            source.finish();
        });
        EXPECT_EQ(failure, c.atEnd);
    }
}

TEST_F(VrelLinkFiles, TheReceiverChecksEveryChunkAndTheCopyBeforeItCommits)
{
    // A very small real movie, so a copy that passes the byte checks also passes the video check.
    testing::SyntheticMovie small;
    small.audio = false;
    small.size = QSize(64, 48);
    small.duration = 0.5;
    const QString moviePath = path(QStringLiteral("movie.mov"));
    testing::writeSyntheticMovie(moviePath, small);
    QFile movieFile(moviePath);
    ASSERT_TRUE(movieFile.open(QIODevice::ReadOnly));
    const QByteArray movie = movieFile.readAll();
    const QString root = path(QStringLiteral("Received"));
    VrelLinkFileStorage storage(root, QStringLiteral("account"));
    const VrelLinkFileOffer offer{uuidUpperString(QUuid::createUuid()), QStringLiteral("Phone"),
                                  QStringLiteral("Take.MOV"), movie.size()};
    const QString peer = uuidUpperString(QUuid::createUuid());

    // Refused chunks change nothing.
    auto receiver = storage.makeReceiver(offer, peer, sha256HexText(movie), cancellation);
    EXPECT_TRUE(QFileInfo(receiver->stagingPath()).isDir());
    // The mask covers the owner, group and other bits: the staging folder is readable, writable
    // and searchable by its owner only.
    EXPECT_EQ(QFileInfo(receiver->stagingPath()).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
    receiver->write(QByteArrayView(movie).first(10), 0);
    // Refused writes, one per case: overlapping the bytes already written, leaving a gap after
    // them, empty, larger than a 262'120-byte chunk, and running past the offered size. After each
    // one the count stays at 10.
    for (const auto& [chunk, offset] : QList<std::pair<QByteArray, qint64>>{
             {movie.mid(10, 5), 9}, {movie.mid(10, 5), 11}, {QByteArray(), 10},
             {QByteArray(262'121, 'z'), 10}, {QByteArray(movie.size(), 'z'), 10}}) {
        EXPECT_EQ(failureOf([&] { receiver->write(chunk, offset); }), Kind::invalidPayload);
        EXPECT_EQ(receiver->count(), 10);
    }
    // Only 10 of the offered bytes arrived, so finish fails the integrity check.
    EXPECT_EQ(failureOf([&] { receiver->finish(); }), Kind::integrity) << "fewer bytes than offered";
    receiver->discard();
    EXPECT_FALSE(QFileInfo::exists(receiver->stagingPath()));

    // A digest that does not match what arrived.
    receiver = storage.makeReceiver(offer, peer, QString(64, QLatin1Char('0')), cancellation);
    receiver->write(movie, 0);
    EXPECT_EQ(failureOf([&] { receiver->finish(); }), Kind::integrity);
    receiver->discard();

    // Bytes that arrived wrong are refused even when the disk holds the right
    // ones by the finish: the digest of what arrived is checked too.
    receiver = storage.makeReceiver(offer, peer, sha256HexText(movie), cancellation);
    {
        QByteArray damaged = movie;
        // One byte in the middle is inverted as it is sent. The correct file is then written over
        // the staged copy, so only the digest of what arrived can catch the damage.
        damaged[damaged.size() / 2] = char(~damaged.at(damaged.size() / 2));
        receiver->write(damaged.first(10), 0);
        receiver->write(damaged.sliced(10), 10);
        QFile staged(receiver->stagingPath() + QStringLiteral("/original.mov"));
        ASSERT_TRUE(staged.open(QIODevice::WriteOnly));
        ASSERT_EQ(staged.write(movie), movie.size());
    }
    EXPECT_EQ(failureOf([&] { receiver->finish(); }), Kind::integrity);
    receiver->discard();

    // A byte changed on the disk after it was written is caught by the read-back.
    receiver = storage.makeReceiver(offer, peer, sha256HexText(movie), cancellation);
    receiver->write(movie, 0);
    {
        QFile staged(receiver->stagingPath() + QStringLiteral("/original.mov"));
        ASSERT_TRUE(staged.open(QIODevice::ReadWrite));
        staged.seek(movie.size() / 2);
        // The byte is changed on disk after the receiver wrote it, so the stream's digest is
        // correct and only the read-back can fail.
        staged.write(QByteArray(1, char(~movie.at(movie.size() / 2))));
    }
    EXPECT_EQ(failureOf([&] { receiver->finish(); }), Kind::integrity);
    receiver->discard();

    // A failed write through the fault seam leaves the count as it was.
    receiver = storage.makeReceiver(offer, peer, sha256HexText(movie), cancellation);
    {
        // Injects ENOSPC into writes of the staged file for the lifetime of this scope.
        FileSystemFaults faults(FileOperation::write, QStringLiteral("original.mov"), ENOSPC);
        EXPECT_THROW(receiver->write(movie, 0), FileError);
    }
    EXPECT_EQ(receiver->count(), 0);
    // Once the fault is gone, the same chunk at offset 0 is accepted, because the failed write did
    // not advance the count.
    receiver->write(movie, 0);
    const VrelLinkReceivedFile file = receiver->finish();
    EXPECT_EQ(file.url, receiver->destinationPath() + QStringLiteral("/original.mov"));
    EXPECT_EQ(file.accountID, QStringLiteral("account"));
    // The committed record keeps the name from the offer, with its case unchanged, while the file
    // on disk is named original.mov.
    EXPECT_EQ(file.fileName, QStringLiteral("Take.MOV"));
    EXPECT_FALSE(QFileInfo::exists(receiver->stagingPath()));
    receiver->discard();
    EXPECT_TRUE(QFileInfo::exists(file.url)) << "a committed copy is never discarded";
    // After the commit, the receiver refuses any further chunk.
    EXPECT_EQ(failureOf([&] { receiver->write(movie.first(1), 0); }), Kind::invalidPayload);
    const QList<VrelLinkReceivedFile> listed = storage.receivedFiles();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.first().id, file.id);
    // Listing is limited to the storage's own account: another account, or none, sees nothing.
    EXPECT_TRUE(VrelLinkFileStorage(root, QStringLiteral("another")).receivedFiles().isEmpty());
    EXPECT_TRUE(VrelLinkFileStorage(root, std::nullopt).receivedFiles().isEmpty());

    // Not a movie, with the right length and digest.
    const QByteArray noise(5000, 'n');
    receiver = storage.makeReceiver({offer.id, offer.peerName, offer.fileName, noise.size()}, peer, sha256HexText(noise),
                                    cancellation);
    receiver->write(noise, 0);
    // The length and digest match, but the content is not a movie, so the commit is refused.
    EXPECT_EQ(failureOf([&] { receiver->finish(); }), Kind::invalidVideo);
    EXPECT_TRUE(QFileInfo::exists(receiver->stagingPath())) << "kept until discarded";
    receiver->discard();
    EXPECT_FALSE(QFileInfo::exists(receiver->stagingPath()));

    // Cancelled before the commit: nothing committed.
    receiver = storage.makeReceiver(offer, peer, sha256HexText(movie), cancellation);
    receiver->write(movie, 0);
    cancellation->cancel();
    EXPECT_EQ(failureOf([&] { receiver->finish(); }), Kind::cancelled);
    receiver->discard();
    // The cancelled copy was not committed. The root holds only the one earlier copy, with no
    // hidden staging folder left behind.
    EXPECT_EQ(storage.receivedFiles().size(), 1);
    EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 1);
}

// The read-back runs beside the stream, so a run read back early must still
// be refused when the file changes afterwards.
TEST_F(VrelLinkFiles, TheReadBackOverlapsTheStreamAndStillCatchesLaterChanges)
{
    testing::SyntheticMovie small;
    small.audio = false;
    small.size = QSize(64, 48);
    small.duration = 0.5;
    const QString moviePath = path(QStringLiteral("movie.mov"));
    testing::writeSyntheticMovie(moviePath, small);
    QFile movieFile(moviePath);
    ASSERT_TRUE(movieFile.open(QIODevice::ReadOnly));
    // Many runs of the small size below: the movie, then a `free` atom.
    QByteArray movie = movieFile.readAll();
    // 1 MiB of bytes that depend on their position. Its first eight bytes are rewritten as a
    // big-endian size and the "free" type.
    QByteArray padding(qsizetype(1) << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < padding.size(); ++i)
        padding[i] = char(i * 131 % 251);
    qToBigEndian<quint32>(quint32(padding.size()), padding.data());
    std::memcpy(padding.data() + 4, "free", 4);
    movie += padding;

    const qint64 savedRunBytes = VrelLinkFileReceiver::runBytes;
    // runBytes is static. The guard puts it back even when a failed ASSERT ends the test early.
    VrelLinkFileReceiver::runBytes = 64 << 10;
    const auto restore = qScopeGuard([&] { VrelLinkFileReceiver::runBytes = savedRunBytes; });
    VrelLinkFileStorage storage(path(QStringLiteral("Received")), QStringLiteral("account"));
    const VrelLinkFileOffer offer{uuidUpperString(QUuid::createUuid()), QStringLiteral("Phone"),
                                  QStringLiteral("Take.MOV"), movie.size()};

    enum class When { never, betweenWrites, afterTheLastWrite };
    struct Case {
        const char* name;
        When when;
        std::function<void(const QString&)> change;
    };
    // Offset 100 lies in the first run, which the read-back has already checked when this runs
    // during the stream.
    const auto flipByte = [](const QString& original) {
        QFile file(original);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        file.seek(100);
        const char byte = file.read(1).at(0);
        file.seek(100);
        file.write(QByteArray(1, char(~byte)));
    };
    const auto cutShort = [](const QString& original) { QFile::resize(original, 1000); };
    const QList<Case> cases = {
        {"unchanged", When::never, {}},
        {"a byte of an early run flipped while later runs arrive", When::betweenWrites, flipByte},
        {"a byte of an early run flipped after the last write", When::afterTheLastWrite, flipByte},
        {"the file cut short while later runs arrive", When::betweenWrites, cutShort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto receiver = storage.makeReceiver(offer, QStringLiteral("peer"), sha256HexText(movie), cancellation);
        const QString original = receiver->stagingPath() + QStringLiteral("/original.mov");
        // At 16 KiB per write, each 64 KiB run takes four writes.
        const qint64 chunk = 16 << 10;
        // Halfway through for changes made during the stream. movie.size() means the loop never
        // makes the change.
        qint64 changeAt = c.when == When::betweenWrites ? movie.size() / 2 : movie.size();
        // Polls once a millisecond, for up to 10 s, until the read-back reaches the given byte
        // count.
        const auto readBackReaches = [&](qint64 bytes) {
            QDeadlineTimer deadline(10'000);
            while (receiver->readBackCount() < bytes && !deadline.hasExpired())
                QThread::msleep(1);
            return receiver->readBackCount() >= bytes;
        };
        const std::optional<Kind> failure = failureOf([&] {
            for (qint64 at = 0; at < movie.size(); at += chunk) {
                if (at >= changeAt) {
                    // Only once the byte was read back and proven.
                    ASSERT_TRUE(readBackReaches(101));
                    c.change(original);
                    // Moving the trigger to the end makes the change happen only once.
                    changeAt = movie.size();
                }
                receiver->write(QByteArrayView(movie).sliced(at, std::min(chunk, movie.size() - at)), at);
            }
            // The runs before the last are read back without waiting for the finish.
            EXPECT_TRUE(readBackReaches(movie.size() - 2 * VrelLinkFileReceiver::runBytes));
            if (c.when == When::afterTheLastWrite)
                c.change(original);
            receiver->finish();
        });
        // Only the unchanged file commits. Every change ends in an integrity failure, including
        // one made to runs already read back.
        EXPECT_EQ(failure, c.when == When::never ? std::nullopt : std::optional(Kind::integrity));
        receiver->discard();
    }
}

TEST_F(VrelLinkFiles, StorageCleansAbandonedStagingOnlyAndNeverThroughLinks)
{
    const QString root = path(QStringLiteral("Received"));
    VrelLinkFileStorage storage(root, std::nullopt);
    // A root that does not exist yet lists nothing.
    EXPECT_TRUE(storage.receivedFiles().isEmpty()) << "a missing root lists nothing";
    const VrelLinkFileOffer offer{uuidUpperString(QUuid::createUuid()), QStringLiteral("Phone"), QStringLiteral("a.mov"), 10};
    // A live receiver creates the root with owner-only permissions and keeps a lock on its staging
    // folder.
    auto alive = storage.makeReceiver(offer, QStringLiteral("peer"), QString(64, QLatin1Char('a')), cancellation);
    EXPECT_EQ(QFileInfo(root).permissions() & 0x0777, QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);

    // A staging folder whose receiver died: same layout, lock free.
    auto makeAbandoned = [&](const QString& extra) {
        const QString id = uuidUpperString(QUuid::createUuid());
        const QString staging = root + QStringLiteral("/.") + id + QStringLiteral(".partial");
        QDir().mkpath(staging);
        writeBytes(staging + QStringLiteral("/owner.json"), encodeStagingOwner(id));
        writeBytes(staging + QStringLiteral("/original.mov"), "partial");
        if (!extra.isEmpty())
            writeBytes(staging + QLatin1Char('/') + extra, "x");
        return staging;
    };
    const QString abandoned = makeAbandoned({});
    const QString withExtra = makeAbandoned(QStringLiteral("notes.txt"));
    const QString linked = makeAbandoned({});
    QFile::remove(linked + QStringLiteral("/original.mov"));
    // original.mov is replaced by a symbolic link to a path outside the root.
    QFile::link(path(QStringLiteral("elsewhere")), linked + QStringLiteral("/original.mov"));

    // Only the plain abandoned folder is removed. A folder holding an extra file or a link is left
    // in place, and so is the live one.
    storage.removeStaleStaging();
    EXPECT_TRUE(QFileInfo::exists(alive->stagingPath())) << "a living receiver holds its lock";
    EXPECT_FALSE(QFileInfo::exists(abandoned));
    EXPECT_TRUE(QFileInfo::exists(withExtra));
    EXPECT_TRUE(QFileInfo::exists(linked));
    alive->discard();

    // Headroom table.
    const qint64 gib = 1ll << 30;
    // 1 GiB and 5 GiB both give 256 MiB (at 5 GiB that is one twentieth), and 40 GiB gives one
    // twentieth, 2 GiB.
    EXPECT_EQ(VrelLinkFileStorage::headroom(gib), 256ll << 20);
    EXPECT_EQ(VrelLinkFileStorage::headroom(5 * gib), 5 * gib / 20);
    EXPECT_EQ(VrelLinkFileStorage::headroom(40 * gib), 2 * gib);
    VrelLinkFileStorage::freeSpaceOverride = [](const QString&) -> std::optional<qint64> { return 1ll << 30; };
    EXPECT_EQ(failureOf([&] {
                  // Free space is 1 GiB, and the headroom at that size is 256 MiB. An offer one
                  // byte over 768 MiB is therefore refused.
                  storage.makeReceiver({offer.id, offer.peerName, offer.fileName, (1ll << 30) - (256ll << 20) + 1},
                                       QStringLiteral("peer"), QString(64, QLatin1Char('a')), cancellation);
              }),
              Kind::insufficientSpace);
    // The override is static, so it is cleared before later storages use the real free space.
    VrelLinkFileStorage::freeSpaceOverride = nullptr;

    // A symbolic link in the root's path: nothing listed, nothing admitted.
    const QString real = path(QStringLiteral("real"));
    QDir().mkpath(real);
    QFile::link(real, path(QStringLiteral("via-link")));
    // The path reaches its root through the "via-link" symbolic link. Such a storage lists nothing
    // and refuses new receivers.
    VrelLinkFileStorage throughLink(path(QStringLiteral("via-link/Received")), std::nullopt);
    EXPECT_TRUE(throughLink.receivedFiles().isEmpty());
    EXPECT_EQ(failureOf([&] { throughLink.makeReceiver(offer, QStringLiteral("peer"), QString(64, QLatin1Char('a')), cancellation); }),
              Kind::unsafeStorage);
    // Resolving the canonical path follows the link to the real folder, even though the final
    // parts of the path do not exist.
    EXPECT_EQ(canonicalStorageURL(path(QStringLiteral("via-link/Received/deeper"))),
              QDir(real).canonicalPath() + QStringLiteral("/Received/deeper"));
}

} // namespace
} // namespace kavro
