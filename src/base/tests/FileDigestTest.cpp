/*
 * Checks that the streaming SHA-256 of a file always equals the digest of its whole contents
 * computed in memory. Sizes straddle the read-piece boundary and the output is lowercase hex. Open
 * and read failures surface as FileError with the read operation and a message naming the file.
 * Hashing through a descriptor is checked with a FileSystemFaults hook that counts opens. The
 * coroutine variant has to finish back on the awaiting thread.
 */
#include "base/FileDigest.h"

#include "base/Crypto.h"
#include "base/Error.h"
#include "base/Files.h"
#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kavro {
namespace {

// Each test gets a fresh temporary directory; write stores a file in it and returns its path. It
// uses EXPECT rather than ASSERT so a failed write still returns the path.
class FileDigestTest : public ::testing::Test {
protected:
    QString write(const QString& name, const QByteArray& contents)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_EQ(file.write(contents), contents.size());
        return path;
    }

    QTemporaryDir dir;
};

TEST_F(FileDigestTest, MatchesTheDigestOfTheContentsAtPieceBoundaries)
{
    const qint64 piece = kFileDigestPieceSize;
    // The sizes below are chosen around this piece size, so the test pins it to 1 MiB.
    ASSERT_EQ(piece, 1'048'576);
    // Empty, smaller than a piece, one byte short of a piece, exactly one, one byte over, and two
    // pieces plus a remainder, so the last partial piece and the zero-length case are both read.
    const qint64 sizes[] = {0, 3, piece - 1, piece, piece + 1, 2 * piece + 12345};
    for (qint64 size : sizes) {
        SCOPED_TRACE(size);
        QByteArray contents(size, Qt::Uninitialized);
        for (qint64 i = 0; i < size; ++i)
            contents[i] = static_cast<char>((i * 131) ^ (i >> 9));
        const QString path = write(QStringLiteral("f%1").arg(size), contents);
        const QString digest = fileSHA256Hex(path);
        EXPECT_EQ(digest, sha256HexText(contents));
        EXPECT_TRUE(isLowercaseSHA256Hex(digest));
    }
    // The standard digest of "abc" pins the exact output text, not just its agreement with
    // sha256HexText.
    EXPECT_EQ(fileSHA256Hex(write("abc", "abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(FileDigestTest, OpenAndReadFailuresAreThrownNamingTheFile)
{
    // Returns the FileError's message after checking that it reports the read operation, or "no
    // error" when nothing was thrown.
    const auto message = [](const QString& path) {
        try {
            fileSHA256Hex(path);
        } catch (const FileError& error) {
            EXPECT_EQ(error.operation(), FileOperation::read);
            return error.message();
        }
        return QStringLiteral("no error");
    };
    EXPECT_EQ(message(dir.filePath("missing.mp4")),
              QStringLiteral("\u201Cmissing.mp4\u201D could not be read because it does not exist."));
    // A directory opens but cannot be read.
    const QString folder = dir.filePath("Folder");
    ASSERT_TRUE(QDir().mkpath(folder));
    // A directory can be opened, but reading it fails with EISDIR, and the message ends with the
    // system's text for that error number.
    EXPECT_EQ(message(folder), QStringLiteral("\u201CFolder\u201D could not be read: ") +
                                   QString::fromLocal8Bit(std::strerror(EISDIR)) + QLatin1Char('.'));
}

// Through a descriptor: the whole file from its start, wherever the
// descriptor's position is, and the file is not opened again.
TEST_F(FileDigestTest, ADescriptorIsHashedFromItsStartWithoutAnotherOpen)
{
    const QByteArray contents(kFileDigestPieceSize + 99, 'd');
    const QString path = write("through-descriptor", contents);
    // O_RDWR and O_CLOEXEC are only how the descriptor is opened; what matters is that it is moved
    // to offset 1234 before hashing.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1234, SEEK_SET), 1234);
    int opens = 0;
    {
        // The hook only counts open attempts and returns 0 so that nothing fails; it is in force
        // only inside this block.
        FileSystemFaults counting([&opens](FileOperation operation, const QString&) {
            opens += operation == FileOperation::open;
            return 0;
        });
        EXPECT_EQ(descriptorSHA256Hex(fd, path), sha256HexText(contents));
    }
    // Zero opens means the digest was read from the given descriptor and not by reopening the
    // path.
    EXPECT_EQ(opens, 0);
    // The descriptor's offset is still 1234 afterwards, so hashing from the start must not leave
    // the file position moved.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1234);
    ::close(fd);
    // An invalid descriptor is reported as a FileError, not as a crash or an empty digest.
    EXPECT_THROW(descriptorSHA256Hex(-1, path), FileError);
}

TEST_F(FileDigestTest, OffMainHashesOnAWorkerAndResumesOnTheCaller)
{
    const QByteArray contents(3 * kFileDigestPieceSize + 7, 'q');
    const QString path = write("big", contents);
    QThread* const caller = QThread::currentThread();
    // The coroutine records which thread awaited and checks that execution resumes there after the
    // work runs on a worker.
    auto task = [](QString p, QThread* expected) -> QCoro::Task<QString> {
        const QString digest = co_await fileSHA256HexOffMain(p);
        EXPECT_EQ(QThread::currentThread(), expected);
        co_return digest;
    };
    EXPECT_EQ(testing::runTask(task(path, caller)), sha256HexText(contents));
    // A failure on the worker reaches the awaiting code as a thrown Error once the task is run to
    // completion.
    EXPECT_THROW(testing::runTask(fileSHA256HexOffMain(dir.filePath("missing"))), Error);
}

} // namespace
} // namespace kavro
