/*
 * Builds the little-endian byte datasets the PTP/IP camera simulator answers with, and serves
 * simulated file contents in pieces. PtpBytes is a chainable writer that appends fields to one
 * growing buffer, and each dataset function chains its fields in wire order, so reordering a call
 * reorders the bytes. ContentBytes holds one of three sources: a byte array, an open file, or a
 * seed for a pseudo-random stream. It reads any offset of that source without touching the bytes
 * before it. The live-view and JPEG helpers frame picture bytes for preview tests.
 */
#include "testing/PtpIpCameraSimulatorDatasets.h"

#include "media/JpegEncoder.h"

#include <QtCore/QtEndian>

#include <algorithm>
#include <cstring>

namespace kavro::ptpsim {

PtpBytes& PtpBytes::u8(quint8 value)
{
    m_data.append(char(value));
    return *this;
}

// Writes the low byte first; u32 and u64 use the same loop over 4 and 8 bytes.
PtpBytes& PtpBytes::u16(quint16 value)
{
    for (int i = 0; i < 2; ++i)
        m_data.append(char((value >> (8 * i)) & 0xFF));
    return *this;
}

PtpBytes& PtpBytes::u32(quint32 value)
{
    for (int i = 0; i < 4; ++i)
        m_data.append(char((value >> (8 * i)) & 0xFF));
    return *this;
}

PtpBytes& PtpBytes::u64(quint64 value)
{
    for (int i = 0; i < 8; ++i)
        m_data.append(char((value >> (8 * i)) & 0xFF));
    return *this;
}

PtpBytes& PtpBytes::bytes(const QByteArray& value)
{
    m_data.append(value);
    return *this;
}

PtpBytes& PtpBytes::zeros(qsizetype count)
{
    m_data.append(QByteArray(count, '\0'));
    return *this;
}

PtpBytes& PtpBytes::str(const QString& text)
{
    // Empty text writes one zero byte and no terminator, unlike any non-empty text.
    if (text.isEmpty())
        return u8(0);
    // The count byte includes the trailing zero unit, so "AB" writes 3, then 41 00 42 00, then 00
    // 00.
    u8(quint8(text.size() + 1));
    for (const QChar unit : text)
        u16(unit.unicode());
    return u16(0);
}

PtpBytes& PtpBytes::u16Array(const QList<quint16>& values)
{
    // The element count is a 32-bit field, though each element is 16 bits.
    u32(quint32(values.size()));
    for (const quint16 value : values)
        u16(value);
    return *this;
}

QByteArray u8Value(quint8 value) { return PtpBytes().u8(value); }
QByteArray u16Value(quint16 value) { return PtpBytes().u16(value); }
QByteArray u32Value(quint32 value) { return PtpBytes().u32(value); }
QByteArray u64Value(quint64 value) { return PtpBytes().u64(value); }

QByteArray deviceInfoDataset(const DeviceInfoSpec& spec)
{
    // Only the lists of operations and events and the four strings come from the spec; every other
    // field is fixed, so all datasets built here differ only in those.
    return PtpBytes()
        .u16(100)
        .u32(0x00000011)
        .u16(100)
        .str(QStringLiteral("Sony PTP Extensions"))
        .u16(0)
        .u16Array(spec.operations)
        .u16Array(spec.events)
        .u16Array({0x5001, 0x5003})
        .u16Array({0x3801})
        .u16Array({0x3801, 0xB101})
        .str(spec.manufacturer)
        .str(spec.model)
        .str(spec.version)
        .str(spec.serialNumber);
}

QByteArray extendedDeviceInfoDataset(const QList<quint16>& properties, const QList<quint16>& controls,
                                     quint16 version)
{
    return PtpBytes().u16(version).u16Array(properties).u16Array(controls);
}

QByteArray propertyDescriptor(const PropertySpec& property, quint16 version)
{
    PtpBytes out;
    out.u16(property.code).u16(property.dataType).u8(property.getSet).u8(property.isEnabled);
    // isNull, not isEmpty, picks the fallback: a default-constructed QByteArray is replaced by the
    // current value, while an empty but non-null one writes nothing.
    out.bytes(property.defaultValue.isNull() ? property.currentValue : property.defaultValue);
    out.bytes(property.currentValue).u8(property.form);
    // Form 1 writes the range values back to back with no count, so the reader must know their
    // number and width. A form other than 1 or 2 ends the descriptor at the form byte.
    if (property.form == 1) {
        for (const QByteArray& value : property.range)
            out.bytes(value);
    } else if (property.form == 2 && version < 300) {
        // Before version 300 only one list is written, and an empty set list falls back to the get
        // list.
        const QList<QByteArray>& values = property.setValues.isEmpty() ? property.getValues : property.setValues;
        out.u16(quint16(values.size()));
        for (const QByteArray& value : values)
            out.bytes(value);
    } else if (property.form == 2) {
        out.u16(quint16(property.setValues.size()));
        for (const QByteArray& value : property.setValues)
            out.bytes(value);
        out.u16(quint16(property.getValues.size()));
        for (const QByteArray& value : property.getValues)
            out.bytes(value);
    }
    return out;
}

QByteArray propertyListDataset(const QList<PropertySpec>& properties, quint16 version)
{
    PtpBytes out;
    // The property count is written as 64 bits.
    out.u64(quint64(properties.size()));
    for (const PropertySpec& property : properties)
        out.bytes(propertyDescriptor(property, version));
    return out;
}

QByteArray contentKeysDataset(const QList<quint64>& keys)
{
    PtpBytes out;
    out.u32(quint32(keys.size()));
    for (const quint64 key : keys)
        out.u64(key);
    return out;
}

QByteArray contentEntry(const ContentSpec& content)
{
    PtpBytes out;
    // Fixed layout: kind and ID, 20 zero bytes, two 64-bit times, 24 zero bytes, then the dummy
    // flag and the length-prefixed extra bytes.
    out.u32(content.kind).u32(content.contentID).zeros(20).u64(content.created).u64(content.modified).zeros(24);
    out.u32(content.dummy ? 1 : 0).u32(quint32(content.extra.size())).bytes(content.extra);
    out.u32(quint32(content.files.size()));
    for (const ContentFileSpec& file : content.files) {
        // Each file has its ID, two zero bytes, the length-prefixed path, format, size and the
        // umid bytes as given. Each flag then adds a word, and a set flag is followed by 8 or 16
        // zero bytes.
        out.u16(file.fileID).zeros(2).u32(quint32(file.path.size())).bytes(file.path);
        out.u32(file.format).u64(file.bytes).bytes(file.umid);
        out.u32(file.flagA ? 1 : 0);
        if (file.flagA)
            out.zeros(8);
        // The video values are preceded by a presence word of 1, not by their count.
        out.u32(file.video.isEmpty() ? 0 : 1);
        for (const quint32 value : file.video)
            out.u32(value);
        out.u32(file.flagB ? 1 : 0);
        if (file.flagB)
            out.zeros(16);
    }
    return out;
}

QByteArray contentListDataset(const ContentListSpec& spec)
{
    PtpBytes out;
    out.u16(spec.version).zeros(2).u64(spec.dataTime).bytes(spec.mediaID).bytes(spec.databaseID).u32(spec.slot);
    // A set declaredCount is written as is, so the header can disagree with the number of entries
    // that follow.
    out.u32(spec.declaredCount.value_or(quint32(spec.contents.size())));
    for (const ContentSpec& content : spec.contents)
        out.bytes(contentEntry(content));
    out.bytes(spec.trailer);
    return out;
}

ContentBytes ContentBytes::of(QByteArray bytes)
{
    ContentBytes content;
    content.m_size = quint64(bytes.size());
    content.m_bytes = std::move(bytes);
    return content;
}

ContentBytes ContentBytes::pseudoRandom(quint64 size, quint64 seed)
{
    ContentBytes content;
    content.m_size = size;
    content.m_seed = seed;
    return content;
}

ContentBytes ContentBytes::file(const QString& path)
{
    ContentBytes content;
    content.m_file = std::make_shared<QFile>(path);
    // If the file cannot be opened, the size stays 0 and every read returns nothing.
    if (content.m_file->open(QIODevice::ReadOnly))
        content.m_size = quint64(content.m_file->size());
    return content;
}

QByteArray ContentBytes::read(quint64 offset, quint64 length) const
{
    QByteArray out;
    readInto(offset, length, out);
    return out;
}

void ContentBytes::readInto(quint64 offset, quint64 length, QByteArray& into) const
{
    if (offset >= m_size) {
        into.clear();
        return;
    }
    // Length is clamped to the bytes left, so offset 90 with length 20 on a size of 100 yields 10
    // bytes.
    const qsizetype count = qsizetype(qMin(length, m_size - offset));
    if (m_bytes) {
        into = m_bytes->mid(qsizetype(offset), count);
        return;
    }
    // The buffer is sized for the full count and then shrunk to what was really read, since a file
    // may return fewer bytes.
    into.resize(count);
    into.resize(readInto(offset, count, into.data()));
}

qsizetype ContentBytes::readInto(quint64 offset, qsizetype length, char* into) const
{
    // Sources are tried in order: held bytes, then the file, then the pseudo-random stream for a
    // source with neither.
    if (offset >= m_size || length <= 0)
        return 0;
    const qsizetype count = qsizetype(qMin(quint64(length), m_size - offset));
    if (m_bytes) {
        std::memcpy(into, m_bytes->constData() + offset, size_t(count));
        return count;
    }
    if (m_file)
        return m_file->seek(qint64(offset)) ? qsizetype(std::max<qint64>(m_file->read(into, count), 0)) : 0;
    fillPseudoRandomBytes(m_seed, offset, into, count);
    return count;
}

namespace {

// SplitMix64: each 8-byte word of the stream is the mix of its index, so any
// part of it is made without the parts before.
quint64 mixedWord(quint64 seed, quint64 index)
{
    quint64 z = seed + (index + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

} // namespace

QByteArray pseudoRandomBytes(quint64 seed, quint64 offset, qsizetype length)
{
    QByteArray out(length, Qt::Uninitialized);
    fillPseudoRandomBytes(seed, offset, out.data(), length);
    return out;
}

void fillPseudoRandomBytes(quint64 seed, quint64 offset, char* bytes, qsizetype length)
{
    // Byte p of the stream is byte p%8 of word p/8 in little-endian order, and both branches keep
    // to that. Offset 5 with length 12 writes bytes 5 to 7 of word 0 one by one, then all of word
    // 1 at once, then byte 0 of word 2.
    qsizetype i = 0;
    while (i < length) {
        const quint64 position = offset + quint64(i);
        const quint64 word = mixedWord(seed, position / 8);
        if (position % 8 == 0 && length - i >= 8) {
            qToLittleEndian(word, bytes + i);
            i += 8;
            continue;
        }
        for (quint64 k = position % 8; k < 8 && i < length; ++k, ++i)
            bytes[i] = char((word >> (8 * k)) & 0xFF);
    }
}

QByteArray liveViewObject(const QByteArray& jpeg, quint32 offset, const QByteArray& padding)
{
    PtpBytes out;
    // The declared size covers the JPEG and the padding but not the header.
    out.u32(offset).u32(quint32(jpeg.size() + padding.size()));
    // The 8 header bytes count toward the offset, so the default 16 adds 8 zero bytes. An offset
    // below 8 adds none, and the JPEG then still starts at byte 8.
    out.zeros(qMax<qsizetype>(0, qsizetype(offset) - 8));
    out.bytes(jpeg).bytes(padding);
    return out;
}

QByteArray fakeJpeg(qsizetype bodyBytes)
{
    QByteArray jpeg("\xFF\xD8", 2);
    for (qsizetype i = 0; i < bodyBytes; ++i)
        jpeg.append(char(0x20 + i % 64));
    jpeg.append("\xFF\xD9", 2);
    return jpeg;
}

QByteArray testPicture(int width, int height, quint8 shade)
{
    I420Planes planes;
    planes.width = width;
    planes.height = height;
    // Chroma planes are half size, rounded up; 64 by 48 gives a 3072-byte luma plane and two 32 by
    // 24 planes of 768 bytes, 4608 bytes in all.
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    planes.strides[0] = width;
    planes.strides[1] = chromaWidth;
    planes.strides[2] = chromaWidth;
    planes.offsets[1] = std::size_t(width) * std::size_t(height);
    planes.offsets[2] = planes.offsets[1] + std::size_t(chromaWidth) * std::size_t(chromaHeight);
    // Every byte starts at 128, and then only the luma plane is overwritten with the shade, so the
    // chroma stays at 128.
    planes.bytes.assign(planes.offsets[2] + std::size_t(chromaWidth) * std::size_t(chromaHeight), 128);
    std::fill(planes.bytes.begin(), planes.bytes.begin() + std::ptrdiff_t(planes.offsets[1]), shade);
    JpegEncoder encoder;
    return encoder.encodeI420(planes, 80);
}

} // namespace kavro::ptpsim
