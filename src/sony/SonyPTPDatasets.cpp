/*
 * Parses the binary datasets a Sony camera returns over PTP into plain structs, each parser
 * reading its input through a PTPDatasetReader with the ptpRead helpers and throwing
 * SonyCameraError through fail() on any version, count, length or layout it does not accept.
 * Counts read from the data are checked against the largest* bounds before the reads or
 * reservations they drive, so a corrupt count fails as invalidDataset. Most parsers also refuse
 * trailing bytes. Content lists are built from per-file records read by readFile, whose path text
 * must pass isValidUtf8 before sonyContentFileName turns it into a display name.
 */
#include "sony/SonyPTPDatasets.h"

#include "sony/PTPDatasetReader.h"
#include "sony/SonyCameraError.h"

#include <QtCore/QTextBoundaryFinder>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// Every rejection in this file goes through here; [[noreturn]] lets callers use it in a branch
// with no return after it.
[[noreturn]] void fail(Kind kind)
{
    throw SonyCameraError(kind);
}

// Upper bounds on counts and sizes taken from the camera's data, each checked before the loop,
// skip or reserve it controls.
constexpr qint64 largestArrayCount = 8'192;
constexpr quint64 largestKeyCount = 65'536;
constexpr quint64 largestExtraBytes = 65'536;
constexpr quint64 largestContentCount = 100;
constexpr quint64 largestFileCount = 64;
constexpr quint64 largestPathBytes = 4'096;
constexpr qsizetype largestFileNameCharacters = 120;
// Returned by sonyContentFileName whenever a path yields no usable name.
const QString fallbackFileName = QStringLiteral("Camera movie.mp4");

// Duplicates in the camera's array collapse here; only membership is kept.
QSet<quint16> toSet(const QList<quint16>& values)
{
    return QSet<quint16>(values.begin(), values.end());
}

// Moves past fields the parsers do not keep by reading them as a slice and dropping it.
void skip(PTPDatasetReader& reader, qint64 count)
{
    (void)ptpReadSlice(reader, count);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const QByteArray& bytes)
{
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const quint8 lead = quint8(bytes[i]);
        int extra = 0;
        quint32 minimum = 0;
        quint32 codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            minimum = 0x80;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            minimum = 0x800;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            minimum = 0x10000;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // The whole sequence must fit: with i = 3, extra = 2 and size = 5 its last byte would be
        // index 5, past the end, so it fails.
        if (i + extra >= size)
            return false;
        for (int k = 1; k <= extra; ++k) {
            const quint8 next = quint8(bytes[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // E0 80 80 decodes to 0, below the 0x800 minimum, so it is refused as overlong; ED A0 80
        // decodes to 0xD800, a surrogate, and is refused too.
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Reads one file record of a content entry; the caller fills in the entry-level fields afterwards.
SonyContentFile readFile(PTPDatasetReader& reader)
{
    SonyContentFile file;
    file.fileID = quint16(ptpReadUnsigned(reader, 2));
    skip(reader, 2);
    const quint64 pathLength = ptpReadUnsigned(reader, 4);
    // The path must be 1 to 4,096 bytes long.
    if (pathLength == 0 || pathLength > largestPathBytes)
        fail(Kind::invalidDataset);
    file.filePath = ptpReadSlice(reader, qint64(pathLength));
    // The path may be NUL-terminated; everything from the first NUL on must be NUL padding, and
    // only the text before it is validated and named.
    const qsizetype terminator = file.filePath.indexOf('\0');
    const QByteArray text = terminator < 0 ? file.filePath : file.filePath.left(terminator);
    if (terminator >= 0) {
        for (qsizetype i = terminator; i < file.filePath.size(); ++i) {
            if (file.filePath[i] != '\0')
                fail(Kind::invalidDataset);
        }
    }
    if (!isValidUtf8(text))
        fail(Kind::invalidDataset);
    // filePath keeps the raw bytes including any padding, while fileName is the sanitized display
    // name.
    file.fileName = sonyContentFileName(QString::fromUtf8(text));
    file.format = quint32(ptpReadUnsigned(reader, 4));
    file.bytes = ptpReadUnsigned(reader, 8);
    file.umid = ptpReadSlice(reader, 32);
    // Each of the three trailing blocks is present only when its 4-byte flag is non-zero; only the
    // second, nineteen 4-byte values, is kept, in file.video.
    if (ptpReadUnsigned(reader, 4) != 0)
        skip(reader, 8);
    if (ptpReadUnsigned(reader, 4) != 0) {
        for (int i = 0; i < 19; ++i)
            file.video.append(quint32(ptpReadUnsigned(reader, 4)));
    }
    if (ptpReadUnsigned(reader, 4) != 0)
        skip(reader, 16);
    return file;
}

} // namespace

// Reads the fixed field order of the answer, keeping only the operation and event sets and three
// strings; dropped fields must still be read, because each field starts where the previous one
// ends.
SonyPTPDeviceInfo::SonyPTPDeviceInfo(const QByteArray& data)
{
    PTPDatasetReader reader(data);
    (void)ptpReadUnsigned(reader, 2); // StandardVersion
    (void)ptpReadUnsigned(reader, 4); // VendorExtensionID
    (void)ptpReadUnsigned(reader, 2); // VendorExtensionVersion
    (void)ptpReadString(reader);      // VendorExtensionDesc
    (void)ptpReadUnsigned(reader, 2); // FunctionalMode
    operations = toSet(ptpReadUInt16Array(reader, largestArrayCount));
    events = toSet(ptpReadUInt16Array(reader, largestArrayCount));
    (void)ptpReadUInt16Array(reader, largestArrayCount); // DevicePropertiesSupported
    (void)ptpReadUInt16Array(reader, largestArrayCount); // CaptureFormats
    (void)ptpReadUInt16Array(reader, largestArrayCount); // ImageFormats
    manufacturer = ptpReadString(reader);
    model = ptpReadString(reader);
    version = ptpReadString(reader);
    (void)ptpReadString(reader); // SerialNumber
    // The manufacturer is compared in lower case, so "SONY" and "Sony Corporation" both pass; the
    // model must match exactly, and trailing bytes are refused with the same kind.
    const QString maker = manufacturer.toLower();
    if (!reader.atEnd() || (maker != QLatin1String("sony") && maker != QLatin1String("sony corporation"))
        || model != QLatin1String("ILCE-7M4"))
        fail(Kind::unsupportedCamera);
}

SonyExtendedDeviceInfo parseSonyExtendedDeviceInfo(const QByteArray& data)
{
    PTPDatasetReader reader(data);
    // The leading 2-byte version must be 300; any other value is reported as unsupportedProtocol,
    // not as a bad dataset.
    if (ptpReadUnsigned(reader, 2) != 300)
        fail(Kind::unsupportedProtocol);
    SonyExtendedDeviceInfo info;
    info.properties = toSet(ptpReadUInt16Array(reader, largestArrayCount));
    info.controls = toSet(ptpReadUInt16Array(reader, largestArrayCount));
    if (!reader.atEnd())
        fail(Kind::invalidDataset);
    return info;
}

std::optional<quint64> SonyPTPProperty::unsignedValue() const
{
    // Only these four data types yield a value; any other type, or more than 8 bytes, gives
    // nullopt.
    if (dataType != 0x0002 && dataType != 0x0004 && dataType != 0x0006 && dataType != 0x0008)
        return std::nullopt;
    if (currentValue.size() > 8)
        return std::nullopt;
    quint64 value = 0;
    // Bytes are little-endian: {0x34, 0x12} becomes 0x1234; an empty value gives 0.
    for (qsizetype i = currentValue.size() - 1; i >= 0; --i)
        value = (value << 8) | quint8(currentValue[i]);
    return value;
}

QHash<quint16, SonyPTPProperty> parseSonyPropertyList(const QByteArray& data)
{
    PTPDatasetReader reader(data);
    const quint64 count = ptpReadUnsigned(reader, 8);
    // Each descriptor has at least 7 bytes of fixed fields (2 + 2 + 1 + 1 + 1), so a count the
    // remaining bytes cannot hold is refused up front; count is capped first, so 7 * count cannot
    // overflow.
    if (count > quint64(largestArrayCount) || reader.bytesLeft() < qint64(7 * count))
        fail(Kind::invalidDataset);
    QHash<quint16, SonyPTPProperty> properties;
    for (quint64 i = 0; i < count; ++i) {
        SonyPTPProperty property;
        property.code = quint16(ptpReadUnsigned(reader, 2));
        property.dataType = quint16(ptpReadUnsigned(reader, 2));
        property.getSet = quint8(ptpReadUnsigned(reader, 1));
        property.isEnabled = quint8(ptpReadUnsigned(reader, 1));
        (void)ptpReadValue(reader, property.dataType); // factory default
        property.currentValue = ptpReadValue(reader, property.dataType);
        // Form 0 carries nothing more, form 1 carries three values that are read and dropped, form
        // 2 carries two counted lists of which only the first is kept.
        const quint64 form = ptpReadUnsigned(reader, 1);
        if (form == 1) {
            for (int k = 0; k < 3; ++k)
                (void)ptpReadValue(reader, property.dataType);
        } else if (form == 2) {
            for (int list = 0; list < 2; ++list) {
                const quint64 values = ptpReadUnsigned(reader, 2);
                if (values > quint64(largestArrayCount))
                    fail(Kind::invalidDataset);
                for (quint64 k = 0; k < values; ++k) {
                    QByteArray value = ptpReadValue(reader, property.dataType);
                    if (list == 0)
                        property.setValues.append(std::move(value));
                }
            }
        } else if (form != 0) {
            fail(Kind::invalidDataset);
        }
        // A repeated property code or an isEnabled above 2 rejects the whole list.
        if (properties.contains(property.code) || property.isEnabled > 2)
            fail(Kind::invalidDataset);
        properties.insert(property.code, std::move(property));
    }
    if (!reader.atEnd())
        fail(Kind::invalidDataset);
    return properties;
}

QList<quint64> parseSonyContentKeys(const QByteArray& data)
{
    PTPDatasetReader reader(data);
    const quint64 count = ptpReadUnsigned(reader, 4);
    // Each key is 8 bytes and nothing else may follow: a count of 3 needs exactly 24 bytes left.
    if (count > largestKeyCount || reader.bytesLeft() != qint64(8 * count))
        fail(Kind::invalidDataset);
    QList<quint64> keys;
    keys.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i)
        keys.append(ptpReadUnsigned(reader, 8));
    return keys;
}

SonyContentList parseSonyContentList(const QByteArray& data, quint32 slot)
{
    PTPDatasetReader reader(data);
    // The leading 2-byte version must be 100 for the layout read below.
    if (ptpReadUnsigned(reader, 2) != 100)
        fail(Kind::unsupportedContentVersion);
    skip(reader, 2);
    SonyContentList list;
    list.dataTime = ptpReadUnsigned(reader, 8);
    list.mediaID = ptpReadSlice(reader, 64);
    list.databaseID = ptpReadSlice(reader, 64);
    list.slot = quint32(ptpReadUnsigned(reader, 4));
    const quint64 count = ptpReadUnsigned(reader, 4);
    // The slot in the data must be 1 or 2 and equal to the one asked for.
    if ((list.slot != 1 && list.slot != 2) || list.slot != slot || count > largestContentCount)
        fail(Kind::invalidDataset);
    QSet<quint32> contentIDs;
    for (quint64 c = 0; c < count; ++c) {
        const quint64 kind = ptpReadUnsigned(reader, 4);
        // A kind of 0 ends the list early: every remaining byte must be zero, and the loop stops
        // even if fewer than count entries were read.
        if (kind == 0) {
            const QByteArray rest = ptpReadSlice(reader, reader.bytesLeft());
            for (const char byte : rest) {
                if (byte != '\0')
                    fail(Kind::invalidDataset);
            }
            break;
        }
        if (kind != 1 && kind != 4 && kind != 8 && kind != 16)
            fail(Kind::invalidDataset);
        const quint32 contentID = quint32(ptpReadUnsigned(reader, 4));
        // Content IDs must be unique within one list.
        if (contentIDs.contains(contentID))
            fail(Kind::invalidDataset);
        contentIDs.insert(contentID);
        skip(reader, 20);
        const quint64 created = ptpReadUnsigned(reader, 8);
        const quint64 modified = ptpReadUnsigned(reader, 8);
        skip(reader, 16 + 8);
        const bool isDummy = ptpReadUnsigned(reader, 4) != 0;
        const quint64 extra = ptpReadUnsigned(reader, 4);
        if (extra > largestExtraBytes)
            fail(Kind::invalidDataset);
        // Extra bytes are skipped only after the size check, so at most 65,536 are consumed here.
        skip(reader, qint64(extra));
        const quint64 fileCount = ptpReadUnsigned(reader, 4);
        if (fileCount > largestFileCount)
            fail(Kind::invalidDataset);
        QSet<quint16> fileIDs;
        // All entries' files go into one flat list; file IDs must be unique within their entry,
        // and each file takes the entry's ID, times and dummy flag.
        for (quint64 f = 0; f < fileCount; ++f) {
            SonyContentFile file = readFile(reader);
            if (fileIDs.contains(file.fileID))
                fail(Kind::invalidDataset);
            fileIDs.insert(file.fileID);
            file.contentID = contentID;
            file.created = created;
            file.modified = modified;
            file.isDummy = isDummy;
            list.files.append(std::move(file));
        }
    }
    if (!reader.atEnd())
        fail(Kind::invalidDataset);
    return list;
}

QString sonyContentFileName(const QString& path)
{
    QString normalized = path;
    // Both separators count, so "a\\b/c.mp4" yields "c.mp4"; a path of only separators has no
    // pieces and gets the fallback.
    normalized.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QStringList pieces = normalized.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return fallbackFileName;
    QString name;
    // Control and format characters are dropped per Unicode scalar, so invisible characters never
    // reach the name.
    for (const char32_t scalar : pieces.last().toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        name.append(QString::fromUcs4(&scalar, 1));
    }
    // Counts graphemes, not code units: at the 120th grapheme boundary the name is cut there,
    // keeping the first 120 graphemes whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    qsizetype characters = 0;
    while (finder.toNextBoundary() >= 0) {
        if (++characters == largestFileNameCharacters) {
            name.truncate(finder.position());
            break;
        }
    }
    // Checked after filtering and truncation, since removing characters can leave an empty name or
    // a bare dot entry.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return fallbackFileName;
    return name;
}

QByteArray extractSonyLiveViewJPEG(const QByteArray& data)
{
    PTPDatasetReader reader(data);
    // The object starts with two 4-byte fields, the image's offset and size.
    const quint64 offset = ptpReadUnsigned(reader, 4);
    const quint64 size = ptpReadUnsigned(reader, 4);
    const quint64 length = quint64(data.size());
    // Offset at least 8 keeps the image clear of those fields, size at least 4 leaves room for
    // start and end markers, and comparing size with length - offset cannot wrap because offset <=
    // length is checked first.
    if (offset < 8 || size < 4 || offset > length || size > length - offset)
        fail(Kind::invalidDataset);
    QByteArray image = data.mid(qsizetype(offset), qsizetype(size));
    const auto endsWithEOI = [&image] {
        return image.size() >= 2 && quint8(image[image.size() - 2]) == 0xFF && quint8(image.back()) == 0xD9;
    };
    // Trailing zero or 0xFF bytes are trimmed until the image ends with FF D9, so "... FF D9 00
    // 00" loses two bytes; trimming stops at 4 bytes, so bytes 0 and 1 can be read below.
    while (image.size() >= 5 && !endsWithEOI() && (image.back() == '\0' || quint8(image.back()) == 0xFF))
        image.chop(1);
    if (quint8(image[0]) != 0xFF || quint8(image[1]) != 0xD8 || !endsWithEOI())
        fail(Kind::invalidDataset);
    return image;
}

} // namespace kavro
