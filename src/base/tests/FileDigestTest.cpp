#include "base/FileDigest.h"

#include "base/Crypto.h"
#include "base/Error.h"
#include "testing/AsyncTest.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

namespace kavro {
namespace {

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
    ASSERT_EQ(piece, 1'048'576);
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
    EXPECT_EQ(fileSHA256Hex(write("abc", "abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST_F(FileDigestTest, OpenAndReadFailuresAreThrown)
{
    EXPECT_THROW(fileSHA256Hex(dir.filePath("missing")), Error);
    // A directory opens but cannot be read.
    EXPECT_THROW(fileSHA256Hex(dir.path()), Error);
}

TEST_F(FileDigestTest, OffMainHashesOnAWorkerAndResumesOnTheCaller)
{
    const QByteArray contents(3 * kFileDigestPieceSize + 7, 'q');
    const QString path = write("big", contents);
    QThread* const caller = QThread::currentThread();
    auto task = [](QString p, QThread* expected) -> QCoro::Task<QString> {
        const QString digest = co_await fileSHA256HexOffMain(p);
        EXPECT_EQ(QThread::currentThread(), expected);
        co_return digest;
    };
    EXPECT_EQ(testing::runTask(task(path, caller)), sha256HexText(contents));
    EXPECT_THROW(testing::runTask(fileSHA256HexOffMain(dir.filePath("missing"))), Error);
}

} // namespace
} // namespace kavro
