#include "media/MovieInput.h"

#include "base/Files.h"
#include "base/UserFolderCall.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>

#include <algorithm>
#include <iterator>

namespace kavro {

namespace {

// The ISO/QuickTime demuxer sizes its sample index and several tables by the
// counts a box declares, before it reads the entries: a 24-byte "trun" that
// declares 80 million samples costs gigabytes. SampleTableCheck walks the
// boxes (only their headers and counts) and refuses a file whose counts its
// boxes or its size cannot hold, so memory stays proportional to the file.
class SampleTableCheck {
public:
    SampleTableCheck(QFile& file, qint64 end)
        : m_file(file)
        , m_end(end)
    {
    }

    // False when some box declares more than it or the file can hold.
    bool holds() { return walk(0, m_end, 0); }

private:
    static constexpr int kMaxDepth = 16;

    // Reads `size` bytes at `offset`, or fewer at the end of what is read.
    // Each read is a step of a watched call into a user's folder (where a
    // movie of many fragments takes thousands); a call given up reads no more.
    QByteArray bytesAt(qint64 offset, qint64 size)
    {
        if (!userfolder::progressed() || !m_file.seek(offset))
            return {};
        return m_file.read(std::min(size, m_end - offset));
    }

    static quint32 be32(const QByteArray& bytes, qsizetype at)
    {
        return qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(bytes.constData()) + at);
    }

    bool walk(qint64 offset, qint64 end, int depth)
    {
        if (depth > kMaxDepth)
            return true; // the demuxer does not follow boxes this deep either
        while (end - offset >= 8) {
            const QByteArray header = bytesAt(offset, 16);
            if (header.size() < 8)
                return true;
            quint64 size = be32(header, 0);
            const QByteArray type = header.mid(4, 4);
            qint64 headerSize = 8;
            if (size == 1) {
                if (header.size() < 16)
                    return true;
                size = qFromBigEndian<quint64>(reinterpret_cast<const uchar*>(header.constData()) + 8);
                headerSize = 16;
            } else if (size == 0) {
                size = quint64(end - offset); // to the end of its parent
            }
            if (size < quint64(headerSize))
                return true; // the demuxer stops reading this level here too
            // What the demuxer reads of a box that runs past its parent.
            const qint64 boxEnd = offset + qint64(std::min<quint64>(size, quint64(end - offset)));
            const qint64 payload = offset + headerSize;
            if (type == "cmov")
                return false; // a compressed header: its tables cannot be checked before it is expanded
            if (isContainer(type)) {
                if (!walk(payload, boxEnd, depth + 1))
                    return false;
            } else if (!tableHolds(type, payload, boxEnd)) {
                return false;
            }
            offset = boxEnd;
        }
        return true;
    }

    static bool isContainer(const QByteArray& type)
    {
        static const char* const containers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                 "mvex", "moof", "traf", "mfra"};
        return std::any_of(std::begin(containers), std::end(containers),
                           [&](const char* name) { return type == name; });
    }

    // Whether a table box at [payload, end) holds the entries it declares.
    bool tableHolds(const QByteArray& type, qint64 payload, qint64 end)
    {
        // Every table below begins with a version and flags (4 bytes).
        struct Table {
            const char* type;
            int countAt;     // offset of the 32-bit entry count
            int entryBytes;  // per entry; 0 where it depends on the header
        };
        static const Table tables[] = {
            {"stts", 4, 8}, {"ctts", 4, 8}, {"stsc", 4, 12}, {"stco", 4, 4}, {"co64", 4, 8},
            {"stss", 4, 4}, {"stps", 4, 4}, {"elst", 4, 0},  {"stsz", 8, 0}, {"stz2", 8, 0},
            {"trun", 4, 0}, {"tfra", 12, 0}, {"sbgp", 8, 0},
        };
        const auto* table = std::find_if(std::begin(tables), std::end(tables),
                                         [&](const Table& t) { return type == t.type; });
        if (table == std::end(tables))
            return true;
        const QByteArray head = bytesAt(payload, 16);
        if (head.size() < table->countAt + 4)
            return true; // too short to declare anything; the demuxer reads nothing
        const quint8 version = quint8(head.at(0));
        const quint32 flags = be32(head, 0) & 0xFFFFFF;
        quint64 count = be32(head, table->countAt);
        qint64 entriesAt = payload + table->countAt + 4;
        quint64 entryBits = quint64(table->entryBytes) * 8;
        if (type == "elst") {
            entryBits = (version == 1 ? 20 : 12) * 8;
        } else if (type == "stsz") {
            const quint32 sampleSize = be32(head, 4);
            if (sampleSize != 0) {
                // Every sample the same size: no entries, but the demuxer
                // indexes each sample. Old QuickTime sound counts decoded
                // frames, several to a byte, hence the allowance.
                m_samples += (count + 7) / 8;
                return m_samples <= quint64(m_end);
            }
            entryBits = 32;
            m_samples += count;
        } else if (type == "stz2") {
            entryBits = quint8(head.at(7));
            if (entryBits != 4 && entryBits != 8 && entryBits != 16)
                return true; // the demuxer refuses it itself
            m_samples += count;
        } else if (type == "trun") {
            if (flags & 0x001)
                entriesAt += 4; // data offset
            if (flags & 0x004)
                entriesAt += 4; // first sample's flags
            for (const quint32 field : {0x100u, 0x200u, 0x400u, 0x800u}) {
                if (flags & field)
                    entryBits += 32;
            }
            // Each sample takes at least one byte of the file, whether or
            // not the box lists its fields.
            m_samples += count;
        } else if (type == "tfra") {
            const quint32 lengths = be32(head, 8);
            entryBits = ((version == 1 ? 16 : 8) + ((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3) * 8;
        } else if (type == "sbgp") {
            if (version == 1) {
                if (head.size() < 16)
                    return true;
                count = be32(head, 12);
                entriesAt += 4;
            }
            entryBits = 64;
        }
        if (m_samples > quint64(m_end))
            return false;
        if (entryBits == 0)
            return true; // a run of samples that lists no fields of its own
        const quint64 room = entriesAt < end ? quint64(end - entriesAt) : 0;
        return count <= room * 8 / entryBits;
    }

    QFile& m_file;
    const qint64 m_end;
    quint64 m_samples = 0; // declared over the whole file
};

// Whether the ISO/QuickTime boxes of the file (up to `limit` bytes, the
// whole file when negative) hold the sample counts they declare. A file of
// another container has no such boxes to fail on.
bool sampleTablesHold(const QString& path, qint64 limit)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true; // the demuxer reports why it cannot read the file
    const qint64 size = file.size();
    return SampleTableCheck(file, limit >= 0 ? std::min(limit, size) : size).holds();
}

} // namespace

int openMovieInput(AVFormatContext** context, const QString& path, const char* formats, qint64 readLimit)
{
    if (const int injected = FileSystemFaults::check(FileOperation::read, path)) {
        avformat_free_context(*context);
        *context = nullptr;
        return AVERROR(injected);
    }
    if (!sampleTablesHold(path, readLimit)) {
        avformat_free_context(*context);
        *context = nullptr;
        return AVERROR_INVALIDDATA;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", formats, 0);
    // The "file:" prefix keeps a path that looks like "proto:…" a plain file.
    const QByteArray url = "file:" + QFileInfo(path).absoluteFilePath().toUtf8();
    const int opened = avformat_open_input(context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    return opened;
}

} // namespace kavro
