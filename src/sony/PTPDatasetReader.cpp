/*
 * Decodes little-endian PTP dataset fields through a PTPDatasetReader cursor: unsigned integers,
 * UInt16 arrays, counted UTF-16LE strings and the raw bytes of a typed value. Each read ends in
 * ptpReadSlice, which checks the bytes left before it moves the offset. When a count prefix has
 * already been read and its check then fails, the function puts the offset back to where it
 * started. Every failure throws SonyCameraError with Kind::invalidDataset.
 */
#include "sony/PTPDatasetReader.h"

#include "sony/SonyCameraError.h"

namespace kavro {

namespace {

[[noreturn]] void invalid()
{
    throw SonyCameraError(SonyCameraError::Kind::invalidDataset);
}

// Unit `index` of a UTF-16LE buffer, low byte first, so bytes 0x41 0x00 give 0x0041; the caller
// must already know both bytes exist.
quint16 unitAt(const char* bytes, qint64 index)
{
    return quint16(quint8(bytes[2 * index])) | quint16(quint16(quint8(bytes[2 * index + 1])) << 8);
}

} // namespace

bool ptpIsValidUtf16LE(const char* bytes, qint64 length)
{
    if (length < 0 || length % 2 != 0)
        return false;
    const qint64 units = length / 2;
    for (qint64 i = 0; i < units; ++i) {
        const quint16 unit = unitAt(bytes, i);
        // A high surrogate (D800-DBFF) must be followed by a low one (DC00-DFFF), and ++i then
        // steps over the pair; a low surrogate found on its own is rejected below.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units)
                return false;
            const quint16 next = unitAt(bytes, i + 1);
            if (next < 0xDC00 || next > 0xDFFF)
                return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

QByteArray ptpReadSlice(PTPDatasetReader& reader, qint64 count)
{
    if (count < 0 || count > reader.bytesLeft())
        invalid();
    QByteArray slice(reader.data.constData() + reader.offset, count);
    reader.offset += count;
    return slice;
}

quint64 ptpReadUnsigned(PTPDatasetReader& reader, int width)
{
    if (width != 1 && width != 2 && width != 4 && width != 8)
        invalid();
    const QByteArray bytes = ptpReadSlice(reader, width);
    quint64 value = 0;
    // Built from the last byte back, so the first byte ends up lowest: bytes 01 02 give 0x0201.
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | quint8(bytes[i]);
    return value;
}

QList<quint16> ptpReadUInt16Array(PTPDatasetReader& reader, qint64 largestCount)
{
    const qint64 start = reader.offset;
    const quint64 count = ptpReadUnsigned(reader, 4);
    // The count is checked before reserve, so a forged count can't force a large allocation; its 4
    // bytes are already consumed, so the offset is put back.
    if (count > quint64(qMax<qint64>(largestCount, 0)) || count > quint64(reader.bytesLeft() / 2)) {
        reader.offset = start;
        invalid();
    }
    QList<quint16> values;
    values.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i)
        values.append(quint16(ptpReadUnsigned(reader, 2)));
    return values;
}

QString ptpReadString(PTPDatasetReader& reader)
{
    const qint64 start = reader.offset;
    const quint64 count = ptpReadUnsigned(reader, 1);
    if (count == 0)
        return {};
    // The count is at most 255, so 2 * count can't overflow. It includes the terminator, so count
    // 3 means 6 bytes: two text units and a zero unit.
    if (qint64(2 * count) > reader.bytesLeft()) {
        reader.offset = start;
        invalid();
    }
    const QByteArray units = ptpReadSlice(reader, qint64(2 * count));
    const qint64 textBytes = units.size() - 2;
    if (units.at(textBytes) != 0 || units.at(textBytes + 1) != 0 || !ptpIsValidUtf16LE(units.constData(), textBytes)) {
        reader.offset = start;
        invalid();
    }
    QString text(qsizetype(textBytes / 2), Qt::Uninitialized);
    for (qint64 i = 0; i < textBytes / 2; ++i)
        text[i] = QChar(unitAt(units.constData(), i));
    return text;
}

QByteArray ptpReadValue(PTPDatasetReader& reader, quint16 dataType)
{
    if (dataType == 0xFFFF) {
        const qint64 start = reader.offset;
        const quint64 count = ptpReadUnsigned(reader, 1);
        if (qint64(2 * count) > reader.bytesLeft()) {
            reader.offset = start;
            invalid();
        }
        reader.offset = start;
        return ptpReadSlice(reader, 1 + qint64(2 * count));
    }
    if (dataType & 0x8000)
        invalid();
    // Byte size for base type codes 1 to 10, with index 0 unused; the 0x3FFF mask clears the
    // 0x4000 array bit before the lookup.
    static constexpr int sizes[] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 16, 16};
    const quint16 base = dataType & 0x3FFF;
    if (base < 1 || base > 10)
        invalid();
    const qint64 size = sizes[base];
    if (!(dataType & 0x4000))
        return ptpReadSlice(reader, size);
    const qint64 start = reader.offset;
    const quint64 count = ptpReadUnsigned(reader, 4);
    // An array is a UInt32 count followed by its elements, and only the elements are returned:
    // type 0x4004 with count 3 reads 4 + 6 bytes and returns 6. The 65,536 cap keeps count * size
    // from overflowing.
    if (count > 65'536 || qint64(count) * size > reader.bytesLeft()) {
        reader.offset = start;
        invalid();
    }
    return ptpReadSlice(reader, qint64(count) * size);
}

} // namespace kavro
