#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace kavro {

// A cursor over one dataset received from a camera. Every read is bounded by
// the bytes left: a read that would pass the end throws
// SonyCameraError::invalidDataset and leaves the offset where it was.
struct PTPDatasetReader {
    explicit PTPDatasetReader(QByteArray bytes)
        : data(std::move(bytes))
    {
    }

    qint64 bytesLeft() const { return data.size() - offset; }
    bool atEnd() const { return offset == data.size(); }

    QByteArray data;
    qint64 offset = 0;
};

// The next `count` bytes, copied out of the dataset.
QByteArray ptpReadSlice(PTPDatasetReader& reader, qint64 count);
// The next `width` (1, 2, 4 or 8) bytes as a little-endian unsigned integer.
quint64 ptpReadUnsigned(PTPDatasetReader& reader, int width);
// A UInt32 count and that many UInt16 values; the count is checked against
// `largestCount` and the bytes left before anything is allocated.
QList<quint16> ptpReadUInt16Array(PTPDatasetReader& reader, qint64 largestCount);
// A PTP string: a UInt8 unit count (the terminator included) and UTF-16LE units.
QString ptpReadString(PTPDatasetReader& reader);
// The raw bytes of one value of a PTP data type: the element bytes of an
// array (without its count), the count byte and units of a string.
QByteArray ptpReadValue(PTPDatasetReader& reader, quint16 dataType);

// Whether these bytes are well-formed UTF-16LE (even length, surrogates paired).
bool ptpIsValidUtf16LE(const char* bytes, qint64 length);

} // namespace kavro
