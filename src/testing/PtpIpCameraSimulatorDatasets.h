#pragma once

// Builders of the byte formats a Sony camera sends, for the PTP/IP camera
// simulator and for tests that feed the dataset parsers hand-made answers.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <QtCore/QFile>

#include <memory>
#include <optional>

namespace kavro::ptpsim {

// Little-endian writer of PTP fields.
class PtpBytes {
public:
    PtpBytes& u8(quint8 value);
    PtpBytes& u16(quint16 value);
    PtpBytes& u32(quint32 value);
    PtpBytes& u64(quint64 value);
    PtpBytes& bytes(const QByteArray& value);
    PtpBytes& zeros(qsizetype count);
    // A PTP string: unit count (terminator included) then UTF-16LE units;
    // the empty text is the single count byte 0.
    PtpBytes& str(const QString& text);
    PtpBytes& u16Array(const QList<quint16>& values);

    const QByteArray& data() const { return m_data; }
    operator QByteArray() const { return m_data; }

private:
    QByteArray m_data;
};

// Raw wire values of single-valued property types.
QByteArray u8Value(quint8 value);
QByteArray u16Value(quint16 value);
QByteArray u32Value(quint32 value);
QByteArray u64Value(quint64 value);

struct DeviceInfoSpec {
    QString manufacturer = QStringLiteral("Sony Corporation");
    QString model = QStringLiteral("ILCE-7M4");
    QString version = QStringLiteral("3.01");
    QString serialNumber = QStringLiteral("00000000012345");
    QList<quint16> operations = {0x1001, 0x1002, 0x1003, 0x1009, 0x9201, 0x9202, 0x9205, 0x9207, 0x9209, 0x9210,
                                 0x923B, 0x923C, 0x923D};
    QList<quint16> events = {0x4002, 0x4003, 0xC201, 0xC203, 0xC21B};
};
QByteArray deviceInfoDataset(const DeviceInfoSpec& spec = {});

QByteArray extendedDeviceInfoDataset(const QList<quint16>& properties, const QList<quint16>& controls,
                                     quint16 version = 300);

// One extended property descriptor; values are in their wire form.
struct PropertySpec {
    quint16 code = 0;
    quint16 dataType = 0x0004;
    quint8 getSet = 1;
    quint8 isEnabled = 1;
    QByteArray defaultValue;
    QByteArray currentValue;
    quint8 form = 0;              // 0 none, 1 range, 2 enumeration
    QList<QByteArray> range;      // minimum, maximum, step
    QList<QByteArray> setValues;  // first enumeration list
    QList<QByteArray> getValues;  // second enumeration list
};
// In version 300's layout an enumeration carries both value lists; in
// 200's it carries one, the values the property can be set to (or, for a
// property that cannot be set, the values it reports).
QByteArray propertyDescriptor(const PropertySpec& property, quint16 version = 300);
QByteArray propertyListDataset(const QList<PropertySpec>& properties, quint16 version = 300);

QByteArray contentKeysDataset(const QList<quint64>& keys);

struct ContentFileSpec {
    quint16 fileID = 1;
    QByteArray path = QByteArrayLiteral("DCIM\\100MSDCF\\C0001.MP4");
    quint32 format = 0xB982;
    quint64 bytes = 1'000'000;
    QByteArray umid = QByteArray(32, '\x11');
    bool flagA = false;
    QList<quint32> video;         // 19 values when present
    bool flagB = false;
};
struct ContentSpec {
    quint32 kind = 1;
    quint32 contentID = 1;
    quint64 created = 0;
    quint64 modified = 0;
    bool dummy = false;
    QByteArray extra;
    QList<ContentFileSpec> files;
};
struct ContentListSpec {
    quint16 version = 100;
    quint64 dataTime = 0x0102030405060708ULL;
    QByteArray mediaID = QByteArray(64, 'M');
    QByteArray databaseID = QByteArray(64, 'D');
    quint32 slot = 1;
    std::optional<quint32> declaredCount; // the contents' count when absent
    QList<ContentSpec> contents;
    QByteArray trailer;                    // bytes after the contents
};
QByteArray contentEntry(const ContentSpec& content);
QByteArray contentListDataset(const ContentListSpec& spec);

// The bytes of one file on the simulated card, read in parts by the partial
// read (0x923D): given bytes, or `size` reproducible pseudo-random bytes made
// from a seed at the offset asked for, so a large file is never held whole.
class ContentBytes {
public:
    ContentBytes() = default;
    static ContentBytes of(QByteArray bytes);
    static ContentBytes pseudoRandom(quint64 size, quint64 seed);
    // The bytes of a file on disk, read where they are asked for (on the
    // thread of the simulator that serves them).
    static ContentBytes file(const QString& path);

    quint64 size() const { return m_size; }
    // Up to `length` bytes from `offset` (fewer at the end, none beyond it).
    QByteArray read(quint64 offset, quint64 length) const;
    // The same into `into`, whose allocation is reused when it is large
    // enough and not shared, as a camera reuses its transfer buffers.
    void readInto(quint64 offset, quint64 length, QByteArray& into) const;
    // Up to `length` bytes from `offset` into `into`; how many were read.
    qsizetype readInto(quint64 offset, qsizetype length, char* into) const;
    // Every byte, for comparing with an imported file (small files only).
    QByteArray all() const { return read(0, m_size); }

private:
    std::optional<QByteArray> m_bytes;
    std::shared_ptr<QFile> m_file;
    quint64 m_size = 0;
    quint64 m_seed = 0;
};
// `length` bytes of the pseudo-random stream of `seed` from `offset`.
QByteArray pseudoRandomBytes(quint64 seed, quint64 offset, qsizetype length);
void fillPseudoRandomBytes(quint64 seed, quint64 offset, char* bytes, qsizetype length);

// A live-view object holding `jpeg` at `offset` (at least 8), followed by
// `padding` inside the declared size.
QByteArray liveViewObject(const QByteArray& jpeg, quint32 offset = 16, const QByteArray& padding = {});
// A real baseline JPEG of a flat grey picture, made with the application's
// own encoder.
QByteArray testPicture(int width = 64, int height = 48, quint8 shade = 128);
// A tiny byte string framed as a JPEG (FF D8 … FF D9).
QByteArray fakeJpeg(qsizetype bodyBytes = 16);

} // namespace kavro::ptpsim
