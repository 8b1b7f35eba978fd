#pragma once

#include "base/CancellationToken.h"
#include "base/Crypto.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QThreadPool>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

// Receives the bytes of one camera original and turns them into one new,
// verified file, or into nothing.
//
// The writer creates its staging file itself, exclusively and without
// following links, under a hidden staging name next to the final name, in a
// directory whose path holds no symbolic link; it hashes every byte while
// writing; `finish` flushes the file, reads it back, hashes it again and
// proves through descriptor and path that the file on disk is still the one
// it created. Only `retain` gives the file its final name, with a rename that
// never replaces anything, so a process killed at any point leaves at most a
// staging file and never a partial original under the final name. The
// staging file stays locked (flock) while its writer lives, so
// `removeAbandonedStaging` takes only those of dead writers. A file that is
// not retained is removed when the writer is discarded or destroyed, and only
// while it is still the very file (device and inode) the writer made.
//
// Every operation blocks on the disk: the import runs them one at a time on a
// worker thread of its own. The writer keeps one helper thread of its own that
// hashes each piece while it is written. Failures are SonyCameraError (and
// CancellationError from `finish` and `retain`).
//
// The read-back runs beside the import: once a piece's write has returned,
// two more threads of the writer read it back from the file (through a
// descriptor of its own) and hash it, so `finish` flushes and reads back
// only the last piece. Pieces only append, so a part read back is never
// written again by the writer; the file's status (device, inode, size,
// modification and change times) is compared before every write and after
// the last read-back, so a change made to the file by anyone else after its
// part was read back is still refused.
//
// Where the file system allows it, the bytes bypass the page cache (O_DIRECT)
// whenever the file offset and length are whole blocks, and `finish` reads
// them back from the disk the same way. New page-cache pages cost this system
// far more than the disk itself (docs/pitfalls.md), a gigabyte of video
// would push everything else out of the cache, and the read-back then proves
// what the disk holds. A piece that ends off a block boundary writes its last
// part through the page cache; everything after it does too.
class SonyOriginalFileWriter {
public:
    // The largest size of a file (64 GiB) and of one appended piece (16 MiB).
    static constexpr quint64 largestFileBytes = quint64(1) << 36;
    static constexpr qsizetype largestPieceBytes = 16'777'216;
    // The longest file name, in UTF-8 bytes.
    static constexpr qsizetype largestNameBytes = 240;
    // Working space kept free beyond the file at creation and beyond each piece.
    static constexpr quint64 creationReserveBytes = 268'435'456;
    static constexpr quint64 appendReserveBytes = 67'108'864;
    // The block size of the read-back (large enough that a direct read is
    // split into requests the disk serves at once, and is not held up by its
    // own latency while the writes go on).
    static constexpr qsizetype rereadBlockBytes = 16'777'216;
    // Offsets, lengths and memory addresses of direct transfers are multiples
    // of this (the largest logical block size of common disks).
    static constexpr qsizetype directBlockBytes = 4096;

    // What the file system reports for the space left to unprivileged users.
    struct FileSystemSpace {
        quint64 availableBlocks = 0;
        quint64 fragmentSize = 0;
    };
    // Reads the space of the file system holding a directory descriptor;
    // nothing when the statistics cannot be read. Tests replace it, since as
    // root they cannot fill a disk.
    using SpaceReader = std::function<std::optional<FileSystemSpace>(int directoryFD)>;
    // fstatvfs of the descriptor.
    static std::optional<FileSystemSpace> systemSpace(int directoryFD);

    // An empty buffer with room for the largest piece whose bytes start on a
    // block boundary: a piece received into it is written past the page
    // cache straight from it, without a copy into aligned memory first.
    static QByteArray pieceBuffer();

    // The hidden name a file of final name `name` is written under until it is
    // retained: a dot, the name, ".staging".
    static QString stagingName(const QString& name);
    // Removes, in the link-free `folder`, every staging file left by a writer
    // that died: a regular file of a staging name with one link that nobody
    // holds locked. Anything else stays. Never throws.
    static void removeAbandonedStaging(const QString& folder) noexcept;

    // Opens `path` as a directory without following a final link and returns
    // the descriptor only when the system names the open directory exactly
    // `path` (so no component of it is a link); -1 otherwise.
    static int openVerifiedDirectory(const QByteArray& path);

    // Creates the empty staging file for `destination` (an absolute path) of
    // `expectedBytes` to come. Throws unsafeDestination for a destination that
    // is not a new name in a link-free directory, insufficientStorage
    // or storageFailure from the space check; nothing is left on disk then.
    SonyOriginalFileWriter(const QString& destination, quint64 expectedBytes, SpaceReader spaceReader = {});
    // Removes the file unless it was retained (as `discard`), then closes the
    // descriptors.
    ~SonyOriginalFileWriter();

    SonyOriginalFileWriter(const SonyOriginalFileWriter&) = delete;
    SonyOriginalFileWriter& operator=(const SonyOriginalFileWriter&) = delete;

    // Writes `piece` at the end and adds it to the digest. Refuses
    // (invalidDataset) an empty piece, one over 16 MiB, one beyond the expected
    // size, and any piece once the file is closed, retained or verified. A
    // write that fails (storageFailure) ends the writer's use: every later
    // append and finish fail with storageFailure.
    void append(const QByteArray& piece);
    // Waits for the read-back of the pieces before the last, flushes the
    // complete file, reads back the rest in 16 MiB blocks and checks the bytes
    // read back, the digest, the file's status and identity; returns the
    // SHA-256 as 64 lowercase hexadecimal characters. The file stays open.
    // Checks `cancellation` while waiting and before every block.
    QString finish(const CancellationToken& cancellation = {});
    // Keeps the verified file for the caller: renames it to its final name
    // (never replacing an entry of that name: unsafeDestination), proves the
    // name leads to it, and closes it; the file then lives at `path()` and
    // this writer never removes it.
    void retain(const CancellationToken& cancellation = {});
    // Removes the file if it is still this writer's own and closes it.
    // Never throws; does nothing once retained.
    void discard() noexcept;

    // The file's final location: the resolved directory and the name.
    const QString& path() const { return m_path; }
    // Where the file is until it is retained.
    const QString& stagingPath() const { return m_stagingPath; }
    quint64 expectedBytes() const { return m_expectedBytes; }
    quint64 bytesWritten() const { return m_count; }
    bool isRetained() const { return m_retained; }
    // How many of the bytes written went past the page cache.
    quint64 bytesWrittenDirectly() const { return m_directBytes; }
    // How many bytes, from the start, have been read back and hashed so far.
    quint64 bytesReadBack() const;

private:
    // Runs `helperWork` on the helper thread while `work` runs on the calling
    // one; returns once both have ended, rethrowing `work`'s failure, else the
    // helper's.
    void alongside(const std::function<void()>& helperWork, const std::function<void()>& work);
    void requireFreeSpace(int directoryFD, quint64 neededBytes) const;
    // Proves that the directory and the file reached by path are still the
    // ones created, that they match `expected` and the open descriptor.
    void verifyIdentity(const struct stat& expected) const;
    void removeOwnFile() noexcept;
    // Turns O_DIRECT on or off for the file's descriptor; false when the file
    // system refuses it, which ends every later attempt.
    bool setDirect(bool on) noexcept;
    // Writes the whole piece at the file's offset, as much as possible of it
    // past the page cache.
    void writePiece(const QByteArray& piece);
    // Block-aligned memory for direct transfers, made on first use.
    char* alignedBuffer();
    // The read-back's state and descriptor, made on first use.
    struct ReadBack;
    ReadBack& readBack();
    // Run on the read-back threads: one reads back what the writes before
    // have finished, block by block, the other hashes the blocks read.
    void readBackLoop();
    void hashLoop();
    // Waits until the read-back thread has done all it was given; throws when
    // it failed.
    void waitForReadBack(const CancellationToken& cancellation);
    void stopReadBack() noexcept;
    // Fails unless the file is still exactly as our last write left it.
    void requireOwnStamp() const;

    SpaceReader m_spaceReader;
    int m_directoryFD = -1;
    QByteArray m_directoryPath; // resolved, as the file system spells it
    dev_t m_directoryDevice = 0;
    ino_t m_directoryInode = 0;
    int m_fileFD = -1;
    QByteArray m_fileName; // the staging name, the final one once retained
    QByteArray m_finalName;
    QString m_path;
    QString m_stagingPath;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    quint64 m_expectedBytes = 0;
    quint64 m_count = 0;
    Sha256Hasher m_digest;
    std::optional<QByteArray> m_writtenDigest; // the digest once every byte is in
    bool m_retained = false;
    bool m_finishStarted = false; // the read-back's hash has taken part of the rest
    bool m_writeFailed = false; // a write failed: the file and digest hold bytes the count does not
    std::optional<struct stat> m_verifiedInfo;
    bool m_directAllowed = true; // the file system has not refused O_DIRECT
    bool m_directOn = false;     // O_DIRECT is set on m_fileFD
    quint64 m_directBytes = 0;
    std::unique_ptr<char, void (*)(void*)> m_alignedBuffer {nullptr, &std::free};
    struct stat m_stamp {}; // the file's status after our last write
    std::unique_ptr<ReadBack> m_readBack;
    QThreadPool m_helper;
};

} // namespace kavro
