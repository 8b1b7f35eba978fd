#include "sony/SonyOriginalFileWriter.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "sony/tests/SonyTestSupport.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using Writer = SonyOriginalFileWriter;

// Plenty of room, whatever the disk the tests run on holds.
std::optional<Writer::FileSystemSpace> ampleSpace(int)
{
    return Writer::FileSystemSpace{quint64(1) << 40, 4096};
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QList<quint32> words((size + 3) / 4);
    QRandomGenerator(seed).fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.constData()), size);
}

// Whether the file system of `folder` takes direct (page-cache bypassing)
// transfers at all; where it does not, the writer goes through the cache.
bool directTransfersWorkIn(const QString& folder)
{
    const QByteArray probe = QFile::encodeName(folder + QStringLiteral("/direct-probe"));
    const int fd = ::open(probe.constData(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.constData());
    return fd >= 0;
}

// How many of the pages of `path` in [0, bytes) the page cache holds.
qsizetype cachedPages(const QString& path, qsizetype bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || bytes <= 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    void* const mapped = ::mmap(nullptr, size_t(bytes), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED)
        return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> resident(size_t((bytes + page - 1) / page));
    qsizetype count = -1;
    if (::mincore(mapped, size_t(bytes), resident.data()) == 0)
        count = qsizetype(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
    ::munmap(mapped, size_t(bytes));
    return count;
}

QString sha256sumOf(const QString& path)
{
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {QStringLiteral("--"), path});
    if (!process.waitForFinished(30'000) || process.exitCode() != 0)
        return {};
    return QString::fromLatin1(process.readAllStandardOutput().left(64));
}

class SonyOriginalFileWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_temporary.isValid());
        // The writer refuses any link on the way, so the tests start from the
        // folder's resolved name.
        m_root = QFileInfo(m_temporary.path()).canonicalFilePath();
        ASSERT_FALSE(m_root.isEmpty());
    }

    QString path(const QString& name) const { return m_root + QLatin1Char('/') + name; }
    QStringList entries() const
    {
        return QDir(m_root).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    static void writeFile(const QString& path, const QByteArray& data)
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(data), data.size());
    }
    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // A writer of `data` that has received all of it.
    std::unique_ptr<Writer> filled(const QString& name, const QByteArray& data)
    {
        auto writer = std::make_unique<Writer>(path(name), quint64(data.size()), &ampleSpace);
        writer->append(data);
        return writer;
    }

    QTemporaryDir m_temporary;
    QString m_root;
};

TEST_F(SonyOriginalFileWriterTest, WritesVerifiesAndRetainsTheFile)
{
    // Pieces of uneven sizes spanning several re-read blocks.
    const QByteArray data = randomBytes(3 * 1'048'576 + 5, 7);
    const QString target = path(QStringLiteral("C0001-take.mp4"));
    QString digest;
    {
        Writer writer(target, quint64(data.size()), &ampleSpace);
        EXPECT_EQ(writer.path(), target);
        // Until it is retained the file lives under its hidden staging name.
        EXPECT_EQ(writer.stagingPath(), path(QStringLiteral(".C0001-take.mp4.staging")));
        struct stat status {};
        ASSERT_EQ(::stat(QFile::encodeName(writer.stagingPath()).constData(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(status.st_size, 0);

        for (qsizetype offset = 0; offset < data.size(); offset += 1'000'003)
            writer.append(data.mid(offset, 1'000'003));
        EXPECT_EQ(writer.bytesWritten(), quint64(data.size()));
        digest = writer.finish();
        EXPECT_TRUE(isLowercaseSHA256Hex(digest));
        EXPECT_EQ(digest, sha256HexText(data));
        EXPECT_EQ(digest, sha256sumOf(writer.stagingPath()));
        EXPECT_FALSE(QFileInfo::exists(target));

        // Once verified, nothing more is written and finish does not run twice.
        EXPECT_TRUE(throwsKind([&] { writer.append(QByteArray(1, 'x')); }, Kind::invalidDataset));
        EXPECT_TRUE(throwsKind([&] { writer.finish(); }, Kind::storageFailure));

        writer.retain();
        EXPECT_TRUE(writer.isRetained());
        EXPECT_EQ(sha256sumOf(target), digest);
        writer.discard(); // a retained file belongs to the caller
        EXPECT_TRUE(throwsKind([&] { writer.append(QByteArray(1, 'x')); }, Kind::invalidDataset));
    }
    EXPECT_EQ(readFile(target), data);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("C0001-take.mp4")});
}

// Whole blocks at a block boundary go past the page cache and are read back
// from the disk; whatever is off the boundaries goes through the cache, and
// every layout ends as the same verified bytes.
TEST_F(SonyOriginalFileWriterTest, WholeBlocksBypassThePageCache)
{
    constexpr qsizetype block = Writer::directBlockBytes;
    constexpr qsizetype MiB = 1'048'576;
    const bool direct = directTransfersWorkIn(m_root);
    const struct {
        const char* label;
        QList<qsizetype> pieces;
        bool alignedMemory; // received into pieceBuffer(), else a plain array
        qsizetype directBytes;
    } cases[] = {
        {"whole blocks, then a tail", {MiB, 3 * block, MiB + 5}, false, 2 * MiB + 3 * block},
        {"pieces in aligned memory", {MiB, MiB}, true, 2 * MiB},
        {"a tail in the middle ends it", {MiB + 100, MiB}, false, MiB},
        {"off a boundary from the start", {1'000, MiB, MiB}, false, 0},
        {"less than a block", {block - 1}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        qsizetype size = 0;
        for (const qsizetype piece : c.pieces)
            size += piece;
        const QByteArray data = randomBytes(size, quint32(size));
        const QString name = QStringLiteral("layout.mp4");
        Writer writer(path(name), quint64(size), &ampleSpace);
        qsizetype offset = 0;
        for (const qsizetype length : c.pieces) {
            QByteArray piece = c.alignedMemory ? Writer::pieceBuffer() : QByteArray();
            piece.append(data.constData() + offset, length);
            EXPECT_EQ(quintptr(piece.constData()) % quintptr(block) == 0, c.alignedMemory);
            writer.append(piece);
            offset += length;
        }
        EXPECT_EQ(writer.bytesWrittenDirectly(), quint64(direct ? c.directBytes : 0));
        EXPECT_EQ(writer.finish(), sha256HexText(data));
        if (direct && c.directBytes > 0) {
            // Neither the writes nor the re-read left those pages cached.
            EXPECT_EQ(cachedPages(writer.stagingPath(), c.directBytes), 0);
        }
        EXPECT_EQ(readFile(writer.stagingPath()), data);
    }
    EXPECT_TRUE(entries().isEmpty());
}

// The largest piece fits a piece buffer in place: receiving into it (reserve,
// resize) never moves its bytes off the block boundary.
TEST_F(SonyOriginalFileWriterTest, PieceBufferHoldsTheLargestPieceInPlace)
{
    QByteArray buffer = Writer::pieceBuffer();
    const char* const start = buffer.constData();
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(quintptr(start) % quintptr(Writer::directBlockBytes), 0u);
    buffer.reserve(Writer::largestPieceBytes);
    buffer.resize(Writer::largestPieceBytes);
    EXPECT_EQ(buffer.constData(), start);
    buffer.resize(0);
    buffer.resize(Writer::largestPieceBytes);
    EXPECT_EQ(buffer.constData(), start);
    std::memset(buffer.data(), 0x5a, size_t(buffer.size()));
    EXPECT_EQ(buffer.constData(), start);
}

TEST_F(SonyOriginalFileWriterTest, DestinationRefusalsTable)
{
    ASSERT_TRUE(QDir(m_root).mkpath(QStringLiteral("real/inner")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("linked"))));
    writeFile(path(QStringLiteral("real/existing.mp4")), "camera bytes");
    ASSERT_TRUE(QDir(m_root).mkpath(QStringLiteral("real/folder.mp4")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real/existing.mp4")), path(QStringLiteral("real/link.mp4"))));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real/nowhere")), path(QStringLiteral("real/dangling.mp4"))));
    writeFile(path(QStringLiteral("real/.staged.mp4.staging")), "left over");

    const QString real = path(QStringLiteral("real"));
    const struct {
        const char* label;
        QString destination;
        quint64 bytes;
    } cases[] = {
        {"parent folder is a link", path(QStringLiteral("linked/new.mp4")), 10},
        {"link higher up the path", path(QStringLiteral("linked/inner/new.mp4")), 10},
        {"existing file", real + QStringLiteral("/existing.mp4"), 10},
        {"existing folder", real + QStringLiteral("/folder.mp4"), 10},
        {"existing link", real + QStringLiteral("/link.mp4"), 10},
        {"dangling link", real + QStringLiteral("/dangling.mp4"), 10},
        {"staging name taken", real + QStringLiteral("/staged.mp4"), 10},
        {"name of 241 bytes", real + QLatin1Char('/') + QString(241, QLatin1Char('n')), 10},
        {"backslash in the name", real + QStringLiteral("/a\\b.mp4"), 10},
        {"line feed in the name", real + QStringLiteral("/a\nb.mp4"), 10},
        {"zero-width joiner in the name", real + QStringLiteral("/a") + QChar(0x200D) + QStringLiteral("b.mp4"), 10},
        {"lone surrogate in the name", real + QStringLiteral("/a") + QChar(0xD800) + QStringLiteral("b.mp4"), 10},
        {"name .", real + QStringLiteral("/."), 10},
        {"name ..", real + QStringLiteral("/.."), 10},
        {"empty name", real + QStringLiteral("/"), 10},
        {". in the folder path", real + QStringLiteral("/./new.mp4"), 10},
        {".. in the folder path", real + QStringLiteral("/inner/../new.mp4"), 10},
        {"doubled separator", m_root + QStringLiteral("//real/new.mp4"), 10},
        {"relative path", QStringLiteral("real/new.mp4"), 10},
        {"NUL in the folder path", real + QChar(0) + QStringLiteral("/new.mp4"), 10},
        {"missing folder", real + QStringLiteral("/missing/new.mp4"), 10},
        {"folder is a file", real + QStringLiteral("/existing.mp4/new.mp4"), 10},
        {"zero bytes", real + QStringLiteral("/new.mp4"), 0},
        {"64 GiB and one byte", real + QStringLiteral("/new.mp4"), 68'719'476'737ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(throwsKind([&] { Writer(c.destination, c.bytes, &ampleSpace); }, Kind::unsafeDestination));
    }
    // Everything that was there is untouched, and nothing was added.
    EXPECT_EQ(QDir(real).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral(".staged.mp4.staging"), QStringLiteral("dangling.mp4"),
                           QStringLiteral("existing.mp4"), QStringLiteral("folder.mp4"), QStringLiteral("inner"),
                           QStringLiteral("link.mp4")}));
    EXPECT_EQ(readFile(real + QStringLiteral("/existing.mp4")), QByteArray("camera bytes"));
    EXPECT_TRUE(QFileInfo(real + QStringLiteral("/link.mp4")).isSymLink());

    // The largest name and size are accepted.
    const QString longest = real + QLatin1Char('/') + QString(240, QLatin1Char('n'));
    EXPECT_NO_THROW(Writer(longest, 68'719'476'736ull, &ampleSpace));
    EXPECT_FALSE(QFileInfo::exists(longest)); // released without being retained
}

TEST_F(SonyOriginalFileWriterTest, OpenVerifiedDirectoryNamesTheFolderExactly)
{
    ASSERT_TRUE(QDir(m_root).mkpath(QStringLiteral("real")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("real")), path(QStringLiteral("linked"))));
    const QByteArray real = QFile::encodeName(path(QStringLiteral("real")));
    const int fd = Writer::openVerifiedDirectory(real);
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(Writer::openVerifiedDirectory(QFile::encodeName(path(QStringLiteral("linked")))), -1);
    EXPECT_EQ(Writer::openVerifiedDirectory(real + '/'), -1);
    EXPECT_EQ(Writer::openVerifiedDirectory(QFile::encodeName(path(QStringLiteral("missing")))), -1);
}

TEST_F(SonyOriginalFileWriterTest, FreeSpaceAtCreationAndAtEachPiece)
{
    const QString target = path(QStringLiteral("new.mp4"));
    const quint64 size = 1'000;
    quint64 available = size + Writer::creationReserveBytes - 1;
    bool readable = true;
    const Writer::SpaceReader space = [&](int) -> std::optional<Writer::FileSystemSpace> {
        if (!readable)
            return std::nullopt;
        return Writer::FileSystemSpace{available, 1};
    };

    EXPECT_TRUE(throwsKind([&] { Writer(target, size, space); }, Kind::insufficientStorage));
    readable = false;
    EXPECT_TRUE(throwsKind([&] { Writer(target, size, space); }, Kind::storageFailure));
    readable = true;
    EXPECT_TRUE(throwsKind(
                    [&] {
                        Writer(target, size, [](int) {
                            return std::optional<Writer::FileSystemSpace>({~quint64(0), 2}); // overflows
                        });
                    },
                    Kind::insufficientStorage));
    EXPECT_TRUE(entries().isEmpty());

    available = size + Writer::creationReserveBytes;
    Writer writer(target, size, space);
    // Each piece needs its own size and 64 MiB of room.
    available = 100 + Writer::appendReserveBytes - 1;
    EXPECT_TRUE(throwsKind([&] { writer.append(QByteArray(100, 'a')); }, Kind::insufficientStorage));
    EXPECT_EQ(writer.bytesWritten(), 0u);
    available = 100 + Writer::appendReserveBytes;
    writer.append(QByteArray(100, 'a'));
    readable = false;
    EXPECT_TRUE(throwsKind([&] { writer.append(QByteArray(100, 'a')); }, Kind::storageFailure));
    EXPECT_EQ(writer.bytesWritten(), 100u);
    EXPECT_EQ(QFileInfo(writer.stagingPath()).size(), 100);
}

TEST_F(SonyOriginalFileWriterTest, RefusedPiecesChangeNothing)
{
    const QString target = path(QStringLiteral("new.mp4"));
    const QByteArray data = randomBytes(Writer::largestPieceBytes + 20, 3);
    Writer writer(target, quint64(data.size()), &ampleSpace);
    const quint64 head = Writer::largestPieceBytes - 10;
    writer.append(data.left(qsizetype(head)));

    const struct {
        const char* label;
        QByteArray piece;
    } cases[] = {
        {"empty piece", QByteArray()},
        {"piece over 16 MiB", QByteArray(Writer::largestPieceBytes + 1, 'x')},
        {"piece beyond the expected size", QByteArray(31, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(throwsKind([&] { writer.append(c.piece); }, Kind::invalidDataset));
        EXPECT_EQ(writer.bytesWritten(), head);
        EXPECT_EQ(quint64(QFileInfo(writer.stagingPath()).size()), head);
    }
    // finish before every byte is in fails without touching the file.
    EXPECT_TRUE(throwsKind([&] { writer.finish(); }, Kind::storageFailure));

    // A failing write leaves the count and digest as they were.
    {
        FileSystemFaults faults(FileOperation::write, QStringLiteral("new.mp4"));
        EXPECT_TRUE(throwsKind([&] { writer.append(data.mid(qsizetype(head), 5)); }, Kind::storageFailure));
    }
    EXPECT_EQ(writer.bytesWritten(), head);

    // The rest fills the file exactly, and the digest covers only what was
    // accepted.
    writer.append(data.mid(qsizetype(head)));
    EXPECT_EQ(writer.finish(), sha256HexText(data));

    // The largest piece is accepted whole.
    Writer single(path(QStringLiteral("single.mp4")), Writer::largestPieceBytes, &ampleSpace);
    single.append(data.left(Writer::largestPieceBytes));
    EXPECT_EQ(single.finish(), sha256HexText(data.left(Writer::largestPieceBytes)));
}

// A write the system cuts short (here at the process's file size limit)
// leaves bytes in the file and in the digest that the count does not hold:
// the writer takes nothing more, even once writing would work again,
// whether the cut write went through the page cache or past it.
TEST_F(SonyOriginalFileWriterTest, AWriteCutShortEndsTheWriter)
{
    const QByteArray data = randomBytes(3 * 1'048'576, 5);
    const bool direct = directTransfersWorkIn(m_root);
    for (const quint64 head : {quint64(1'000'000), quint64(1'048'576)}) {
        SCOPED_TRACE(head);
        // The whole blocks of the head go past the page cache; the cut write
        // starts off a block boundary after the first head, on one after the
        // second.
        const quint64 blocks = head / quint64(Writer::directBlockBytes) * quint64(Writer::directBlockBytes);
        Writer writer(path(QStringLiteral("cut.mp4")), quint64(data.size()), &ampleSpace);
        writer.append(data.left(qsizetype(head)));
        EXPECT_EQ(writer.bytesWrittenDirectly(), direct ? blocks : 0);

        struct sigaction ignore {};
        struct sigaction previousAction {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previousAction), 0);
        struct rlimit previousLimit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
        struct rlimit limit = previousLimit;
        limit.rlim_cur = rlim_t(head + 500'000);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const bool cut = throwsKind([&] { writer.append(data.mid(qsizetype(head))); }, Kind::storageFailure);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
        ASSERT_EQ(::sigaction(SIGXFSZ, &previousAction, nullptr), 0);

        EXPECT_TRUE(cut);
        EXPECT_EQ(writer.bytesWritten(), head);
        EXPECT_EQ(quint64(QFileInfo(writer.stagingPath()).size()), head + 500'000);
        // Neither the rest nor the verification is taken any more.
        EXPECT_TRUE(throwsKind([&] { writer.append(data.mid(qsizetype(head), 100)); }, Kind::storageFailure));
        EXPECT_TRUE(throwsKind([&] { writer.finish(); }, Kind::storageFailure));
        EXPECT_EQ(quint64(QFileInfo(writer.stagingPath()).size()), head + 500'000);
        writer.discard();
        EXPECT_TRUE(entries().isEmpty());
    }
}

TEST_F(SonyOriginalFileWriterTest, FileChangedBehindTheWriter)
{
    const QByteArray data = randomBytes(4'000, 11);

    // Grown by another process after the last piece.
    {
        auto writer = filled(QStringLiteral("grown.mp4"), data);
        QFile other(writer->stagingPath());
        ASSERT_TRUE(other.open(QIODevice::Append));
        other.write("more");
        other.close();
        EXPECT_TRUE(throwsKind([&] { writer->finish(); }, Kind::storageFailure));
    }
    // Overwritten in place with other bytes of the same size.
    {
        auto writer = filled(QStringLiteral("changed.mp4"), data);
        QFile other(writer->stagingPath());
        ASSERT_TRUE(other.open(QIODevice::ReadWrite));
        other.write("X");
        other.close();
        EXPECT_TRUE(throwsKind([&] { writer->finish(); }, Kind::storageFailure));
    }
    // A failing read during the verification.
    {
        auto writer = filled(QStringLiteral("unreadable.mp4"), data);
        FileSystemFaults faults(FileOperation::read, QStringLiteral("unreadable.mp4"));
        EXPECT_TRUE(throwsKind([&] { writer->finish(); }, Kind::storageFailure));
    }
    // Every writer above was released unretained: its file went with it.
    EXPECT_TRUE(entries().isEmpty());
}

// Each piece but the last is read back while the next ones are written; a
// change to a part already read back (a byte flipped, the file cut) by anyone
// else, during the import or after its last piece, is refused all the same.
TEST_F(SonyOriginalFileWriterTest, ChangeAfterTheReadBackIsRefused)
{
    constexpr qsizetype piece = 1'048'576;
    const QByteArray data = randomBytes(4 * piece, 21);
    enum class Change { flip, cut };
    struct Case {
        const char* name;
        Change change;
        int piecesBefore; // pieces appended before the change
    };
    const Case cases[] = {
        {"byte flipped mid-import", Change::flip, 2},
        {"cut mid-import", Change::cut, 2},
        {"byte flipped at the end", Change::flip, 4},
        {"cut at the end", Change::cut, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer writer(path(QStringLiteral("take.mp4")), quint64(data.size()), &ampleSpace);
        for (int i = 0; i < c.piecesBefore; ++i)
            writer.append(data.mid(i * piece, piece));
        // Every piece but the last is read back without waiting for finish.
        const quint64 readBack = quint64(std::min(c.piecesBefore, 3) * piece);
        for (int wait = 0; wait < 1'000 && writer.bytesReadBack() < readBack; ++wait)
            ::usleep(10'000);
        ASSERT_EQ(writer.bytesReadBack(), readBack);
        // On a file system with coarse timestamps, a change within the same
        // clock tick as our own last write would carry the same times.
        ::usleep(20'000);

        const int other = ::open(QFile::encodeName(writer.stagingPath()).constData(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        if (c.change == Change::flip) {
            char byte = 0;
            ASSERT_EQ(::pread(other, &byte, 1, 1'000), 1);
            byte = char(byte ^ 0x01);
            ASSERT_EQ(::pwrite(other, &byte, 1, 1'000), 1);
        } else {
            ASSERT_EQ(::ftruncate(other, piece / 2), 0);
        }
        ::close(other);

        if (c.piecesBefore < 4) {
            EXPECT_TRUE(throwsKind([&] { writer.append(data.mid(c.piecesBefore * piece, piece)); }, Kind::storageFailure));
        }
        EXPECT_TRUE(throwsKind([&] { writer.finish(); }, Kind::storageFailure));
        EXPECT_TRUE(throwsKind([&] { writer.retain(); }, Kind::storageFailure));
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("take.mp4"))));
    }
    EXPECT_TRUE(entries().isEmpty());

    // Left alone, the same import reads back all but the last piece beside
    // the writes and is retained.
    Writer writer(path(QStringLiteral("take.mp4")), quint64(data.size()), &ampleSpace);
    for (int i = 0; i < 4; ++i)
        writer.append(data.mid(i * piece, piece));
    EXPECT_EQ(writer.finish(), sha256HexText(data));
    EXPECT_EQ(writer.bytesReadBack(), quint64(data.size()));
    writer.retain();
    EXPECT_EQ(readFile(path(QStringLiteral("take.mp4"))), data);
}

TEST_F(SonyOriginalFileWriterTest, FileReplacedBeforeRetainIsSpared)
{
    const QByteArray data = randomBytes(2'000, 5);
    const QString target = path(QStringLiteral("take.mp4"));
    const QString staging = path(QStringLiteral(".take.mp4.staging"));
    const auto rename = [](const QString& from, const QString& to) {
        return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
    };

    // Replaced by another file of the same name: retain refuses, and the
    // foreign file survives both discard and release.
    {
        auto writer = filled(QStringLiteral("take.mp4"), data);
        writer->finish();
        writeFile(path(QStringLiteral("foreign")), "someone else's");
        ASSERT_EQ(rename(path(QStringLiteral("foreign")), staging), 0);
        EXPECT_TRUE(throwsKind([&] { writer->retain(); }, Kind::storageFailure));
        EXPECT_FALSE(writer->isRetained());
        writer->discard();
        EXPECT_EQ(readFile(staging), QByteArray("someone else's"));
    }
    EXPECT_EQ(readFile(staging), QByteArray("someone else's"));
    EXPECT_FALSE(QFileInfo::exists(target));
    ASSERT_TRUE(QFile::remove(staging));

    // Moved away: retain refuses; the moved file is not chased.
    {
        auto writer = filled(QStringLiteral("take.mp4"), data);
        writer->finish();
        ASSERT_TRUE(QFile::rename(staging, path(QStringLiteral("moved.mp4"))));
        EXPECT_TRUE(throwsKind([&] { writer->retain(); }, Kind::storageFailure));
    }
    EXPECT_EQ(entries(), QStringList{QStringLiteral("moved.mp4")});
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("moved.mp4"))));

    // A second link to the file after the verification.
    {
        auto writer = filled(QStringLiteral("take.mp4"), data);
        writer->finish();
        ASSERT_TRUE(QFile::link(staging, path(QStringLiteral("soft")))); // a symbolic link changes nothing
        ASSERT_EQ(::link(QFile::encodeName(staging).constData(), QFile::encodeName(path(QStringLiteral("hard"))).constData()), 0);
        EXPECT_TRUE(throwsKind([&] { writer->retain(); }, Kind::storageFailure));
    }
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("soft"))));
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("hard"))));

    // The final name taken meanwhile, by a file or a link: never replaced.
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        auto writer = filled(QStringLiteral("take.mp4"), data);
        writer->finish();
        if (link)
            ASSERT_TRUE(QFile::link(path(QStringLiteral("nowhere")), target));
        else
            writeFile(target, "someone else's");
        EXPECT_TRUE(throwsKind([&] { writer->retain(); }, Kind::unsafeDestination));
        EXPECT_FALSE(writer->isRetained());
        writer.reset();
        EXPECT_EQ(entries(), QStringList{QStringLiteral("take.mp4")});
        if (!link) {
            EXPECT_EQ(readFile(target), QByteArray("someone else's"));
        }
        ASSERT_TRUE(QFile::remove(target));
    }
}

TEST_F(SonyOriginalFileWriterTest, ReleaseDiscardAndCancellation)
{
    const QByteArray data = randomBytes(3'000, 9);
    const QString target = path(QStringLiteral("take.mp4"));
    const QString staging = path(QStringLiteral(".take.mp4.staging"));

    // Released without retain: the file goes.
    {
        auto writer = filled(QStringLiteral("take.mp4"), data);
        writer->finish();
        EXPECT_TRUE(QFileInfo::exists(staging));
    }
    EXPECT_TRUE(entries().isEmpty());

    // Discarded: the file goes and nothing more is accepted.
    {
        auto writer = filled(QStringLiteral("take.mp4"), data.left(1'000));
        writer->discard();
        EXPECT_TRUE(entries().isEmpty());
        writer->discard();
        EXPECT_TRUE(throwsKind([&] { writer->finish(); }, Kind::storageFailure));
        EXPECT_TRUE(throwsKind([&] { writer->retain(); }, Kind::storageFailure));
        // A new file of the same name made afterwards is not the writer's.
        writeFile(staging, "new");
    }
    EXPECT_EQ(readFile(staging), QByteArray("new"));
    ASSERT_TRUE(QFile::remove(staging));

    // Cancelled during the verification, then verified; cancelled before
    // retain, then retained.
    {
        auto writer = filled(QStringLiteral("take.mp4"), data);
        CancellationToken cancelled;
        cancelled.cancel();
        EXPECT_THROW(writer->finish(cancelled), CancellationError);
        EXPECT_EQ(writer->finish(), sha256HexText(data)); // the write-time digest kept its value
        EXPECT_THROW(writer->retain(cancelled), CancellationError);
        EXPECT_FALSE(writer->isRetained());
        EXPECT_FALSE(QFileInfo::exists(target));
        writer->retain();
    }
    EXPECT_EQ(readFile(target), data);
    EXPECT_EQ(entries(), QStringList{QStringLiteral("take.mp4")});

    // retain before finish refuses.
    auto writer = filled(QStringLiteral("other.mp4"), data);
    EXPECT_TRUE(throwsKind([&] { writer->retain(); }, Kind::storageFailure));
}

// What a writer that died leaves goes; a living writer's staging file, and
// anything that is not plainly a staging file, stays.
TEST_F(SonyOriginalFileWriterTest, AbandonedStagingIsRemovedAndNothingElse)
{
    ASSERT_TRUE(QDir(m_root).mkpath(QStringLiteral(".folder.mp4.staging")));
    ASSERT_TRUE(QFile::link(path(QStringLiteral("take.mp4")), path(QStringLiteral(".link.mp4.staging"))));
    writeFile(path(QStringLiteral(".dead.mp4.staging")), "partial");
    writeFile(path(QStringLiteral(".twice.mp4.staging")), "partial");
    ASSERT_EQ(::link(QFile::encodeName(path(QStringLiteral(".twice.mp4.staging"))).constData(),
                     QFile::encodeName(path(QStringLiteral("twice-other"))).constData()),
              0);
    writeFile(path(QStringLiteral("take.mp4")), "a kept original");
    writeFile(path(QStringLiteral(".hidden")), "not staging");
    writeFile(path(QStringLiteral("plain.staging")), "not hidden");
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral(".pipe.mp4.staging"))).constData(), 0600), 0);

    Writer living(path(QStringLiteral("living.mp4")), 10, &ampleSpace);
    living.append("0123456789");

    Writer::removeAbandonedStaging(m_root);
    EXPECT_EQ(entries(), (QStringList{QStringLiteral(".folder.mp4.staging"), QStringLiteral(".hidden"),
                                      QStringLiteral(".link.mp4.staging"), QStringLiteral(".living.mp4.staging"),
                                      QStringLiteral(".pipe.mp4.staging"), QStringLiteral(".twice.mp4.staging"),
                                      QStringLiteral("plain.staging"), QStringLiteral("take.mp4"),
                                      QStringLiteral("twice-other")}));
    // The living writer goes on undisturbed.
    EXPECT_EQ(living.finish(), sha256HexText("0123456789"));
    living.retain();
    EXPECT_EQ(readFile(path(QStringLiteral("living.mp4"))), QByteArray("0123456789"));

    // A folder reached through a link is not swept.
    writeFile(path(QStringLiteral(".dead.mp4.staging")), "partial");
    ASSERT_TRUE(QFile::link(m_root, path(QStringLiteral("linked"))));
    Writer::removeAbandonedStaging(path(QStringLiteral("linked")));
    EXPECT_TRUE(QFileInfo::exists(path(QStringLiteral(".dead.mp4.staging"))));
}

} // namespace
} // namespace kavro
