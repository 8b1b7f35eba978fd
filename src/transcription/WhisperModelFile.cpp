/*
 * Reads a speech model's weight file from a device and checks each section against the bytes still
 * left before it allocates for that section. A small `Reader` keeps the device, its size as
 * measured once and the current position; every failure becomes a `WhisperModelFileError` whose
 * `Kind` picks a translated sentence, with a detail string for the log. `read` walks the
 * hyperparameters, the filterbank, the vocabulary and then the tensor headers in file order. For
 * each tensor it records only the data's offset and size, then seeks past the data.
 */
#include "transcription/WhisperModelFile.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QtEndian>

#include <cmath>
#include <cstring>

namespace kavro {

namespace {

using Kind = WhisperModelFileError::Kind;

// Maps each kind to the user-facing sentence the error carries; the detail passed to the
// constructor says which part of the file failed.
QString sentence(Kind kind)
{
    switch (kind) {
    case Kind::unreadable:
        return QCoreApplication::translate("WhisperModelFile", "The speech model file cannot be read.");
    case Kind::empty:
        return QCoreApplication::translate("WhisperModelFile", "The speech model file is empty.");
    case Kind::truncated:
        return QCoreApplication::translate("WhisperModelFile", "The speech model file is incomplete.");
    case Kind::wrongMagic:
        return QCoreApplication::translate("WhisperModelFile", "The file is not a speech model.");
    case Kind::invalidHyperparameter:
        return QCoreApplication::translate("WhisperModelFile", "The speech model's dimensions are invalid.");
    case Kind::notEnglishOnly:
        return QCoreApplication::translate("WhisperModelFile", "The speech model is not an English-only model.");
    case Kind::invalidFilterbank:
        return QCoreApplication::translate("WhisperModelFile", "The speech model's mel filters are invalid.");
    case Kind::invalidVocabulary:
        return QCoreApplication::translate("WhisperModelFile", "The speech model's vocabulary is invalid.");
    case Kind::invalidTensor:
        return QCoreApplication::translate("WhisperModelFile", "The speech model's weights are invalid.");
    case Kind::unsupportedType:
        return QCoreApplication::translate("WhisperModelFile",
                                           "The speech model uses a value type this program cannot read.");
    }
    // Reached only for a value outside the enumeration, which gets an empty sentence.
    return {};
}

// Value types of the format that pack quantized blocks.
bool isQuantized(qint32 type)
{
    // Only decides the wording of the `unsupportedType` detail; every type other than float32 and
    // float16 is rejected either way.
    return type >= 2 && type <= 15 && type != 4 && type != 5;
}

// Tracks the read position itself instead of asking the device, so `remaining` is always measured
// against the size taken when reading began.
struct Reader {
    QIODevice& device;
    qint64 size;
    qint64 position = 0;

    qint64 remaining() const { return size - position; }

    [[noreturn]] static void fail(Kind kind, const QString& detail) { throw WhisperModelFileError(kind, detail); }

    // A count larger than what remains fails as `truncated` before the device is touched. A count
    // of zero reads nothing and leaves the position unchanged.
    void bytes(void* out, qint64 count, const char* section)
    {
        if (count > remaining())
            fail(Kind::truncated, QStringLiteral("the file ends inside %1").arg(QLatin1String(section)));
        if (count > 0 && device.read(static_cast<char*>(out), count) != count)
            fail(Kind::unreadable, device.errorString());
        position += count;
    }

    qint32 int32(const char* section)
    {
        char raw[4];
        // Four raw bytes are read and then decoded as little-endian, so the result is the same on
        // any host byte order.
        bytes(raw, 4, section);
        return qFromLittleEndian<qint32>(raw);
    }

    void skip(qint64 count)
    {
        // Moves past tensor data without reading it. The position is advanced first, and a failed
        // seek is reported as `unreadable`.
        position += count;
        if (!device.seek(position))
            fail(Kind::unreadable, device.errorString());
    }
};

} // namespace

WhisperModelFileError::WhisperModelFileError(Kind kind, QString detail)
    : Error(sentence(kind), QStringLiteral("VrelV2.WhisperModelFile"), std::move(detail)), m_kind(kind)
{
}

WhisperModelFile WhisperModelFile::read(const QString& path)
{
    // The file is closed when `file` goes out of scope. Only the located offsets and sizes outlive
    // this call, never the device.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw WhisperModelFileError(Kind::unreadable, file.errorString());
    return read(file);
}

WhisperModelFile WhisperModelFile::read(QIODevice& device)
{
    // `size` is captured once here, and every later length check compares against it.
    Reader in{device, device.size()};
    if (in.size <= 0)
        Reader::fail(Kind::empty, QStringLiteral("no bytes"));
    // Reading always starts at byte 0 whatever the device's current position, because the tensor
    // offsets are stored relative to the start of the file.
    if (!device.seek(0))
        Reader::fail(Kind::unreadable, device.errorString());

    if (quint32(in.int32("the magic")) != magic)
        Reader::fail(Kind::wrongMagic, QStringLiteral("wrong magic"));

    WhisperModelFile model;
    WhisperHyperparameters& h = model.m_hyperparameters;
    // The pointers follow the file's field order, and `names` must stay in the same order, since
    // the error detail indexes both arrays by `i`.
    qint32* fields[] = {&h.vocabularySize, &h.audioContext, &h.audioState,  &h.audioHeads,
                        &h.audioLayers,    &h.textContext,  &h.textState,   &h.textHeads,
                        &h.textLayers,     &h.melCount,     &h.valueType};
    static const char* const names[] = {"vocabulary size", "audio context", "audio state", "audio heads",
                                        "audio layers",    "text context",  "text state",  "text heads",
                                        "text layers",     "mel count",     "value type"};
    for (qint32* field : fields)
        *field = in.int32("the hyperparameters");
    for (size_t i = 0; i < std::size(fields); ++i) {
        const bool typeField = fields[i] == &h.valueType;
        // Every dimension must be at least 1, while the value type may be 0 (float32). This also
        // makes both head counts nonzero before they are used as divisors below.
        if (*fields[i] < (typeField ? 0 : 1))
            Reader::fail(Kind::invalidHyperparameter,
                         QStringLiteral("%1 is %2").arg(QLatin1String(names[i])).arg(*fields[i]));
    }
    if (h.vocabularySize != englishVocabularySize)
        Reader::fail(Kind::notEnglishOnly, QStringLiteral("vocabulary size %1").arg(h.vocabularySize));
    if (h.melCount != melCount)
        Reader::fail(Kind::invalidHyperparameter, QStringLiteral("mel count %1").arg(h.melCount));
    // Each head receives state / heads values. For example, a state of 384 with 6 heads gives 64
    // values per head; a state of 385 is rejected.
    if (h.audioState % h.audioHeads != 0 || h.textState % h.textHeads != 0)
        Reader::fail(Kind::invalidHyperparameter, QStringLiteral("the state is not divisible among the heads"));
    if (h.valueType != qint32(WhisperValueType::float32) && h.valueType != qint32(WhisperValueType::float16))
        Reader::fail(Kind::unsupportedType, QStringLiteral("value type %1").arg(h.valueType));

    const qint32 mels = in.int32("the mel filterbank");
    const qint32 bins = in.int32("the mel filterbank");
    if (mels != melCount || bins != binCount)
        Reader::fail(Kind::invalidFilterbank, QStringLiteral("%1 × %2 filters").arg(mels).arg(bins));
    // The size is fixed by the constants and not taken from the file: 80 × 201 = 16,080 weights,
    // or 64,320 bytes, which must all remain.
    model.m_filters.resize(qsizetype(melCount) * binCount);
    if (qint64(model.m_filters.size()) * 4 > in.remaining())
        Reader::fail(Kind::truncated, QStringLiteral("the file ends inside the mel filterbank"));
    in.bytes(model.m_filters.data(), qint64(model.m_filters.size()) * 4, "the mel filterbank");
    for (float& weight : model.m_filters) {
        // The values are converted in place after the raw read; on a little-endian host the
        // conversion changes nothing.
        weight = qFromLittleEndian(weight);
        if (!std::isfinite(weight) || weight < 0)
            Reader::fail(Kind::invalidFilterbank, QStringLiteral("a weight is negative or not finite"));
    }

    const qint32 tokens = in.int32("the vocabulary");
    // A file may hold fewer tokens than the vocabulary size but never more, and it must hold at
    // least one.
    if (tokens < 1 || tokens > h.vocabularySize)
        Reader::fail(Kind::invalidVocabulary, QStringLiteral("%1 tokens for a vocabulary of %2").arg(tokens).arg(h.vocabularySize));
    // Every token takes at least its 4-byte length.
    if (qint64(tokens) * 4 > in.remaining())
        Reader::fail(Kind::truncated, QStringLiteral("the file ends inside the vocabulary"));
    model.m_vocabulary.reserve(tokens);
    for (qint32 id = 0; id < tokens; ++id) {
        // The length is read as unsigned and compared as a 64-bit value, so a length above 2³¹
        // cannot turn negative and slip past the check.
        const quint32 length = quint32(in.int32("the vocabulary"));
        // A length longer than the rest of the file counts as a broken vocabulary rather than a
        // truncated file.
        if (qint64(length) > in.remaining())
            Reader::fail(Kind::invalidVocabulary, QStringLiteral("token %1's length %2 runs past the end").arg(id).arg(length));
        QByteArray token(qsizetype(length), Qt::Uninitialized);
        in.bytes(token.data(), length, "the vocabulary");
        model.m_vocabulary.append(std::move(token));
    }

    QSet<QByteArray> seen;
    // Tensors run until the file ends exactly. A partial header at the end fails inside `int32` as
    // `truncated`.
    while (in.remaining() > 0) {
        const qint32 dimensions = in.int32("a tensor header");
        const qint32 nameLength = in.int32("a tensor header");
        const qint32 type = in.int32("a tensor header");
        // Tensors are named by their index in the error details, because the name is only read
        // after the header has been checked.
        const QString where = QStringLiteral("tensor %1").arg(model.m_tensors.size());
        if (dimensions < 1 || dimensions > maximumDimensions)
            Reader::fail(Kind::invalidTensor, QStringLiteral("%1 has %2 dimensions").arg(where).arg(dimensions));
        if (nameLength < 1)
            Reader::fail(Kind::invalidTensor, QStringLiteral("%1's name length %2").arg(where).arg(nameLength));
        if (nameLength > in.remaining())
            Reader::fail(Kind::truncated, QStringLiteral("the file ends inside %1's name").arg(where));
        if (type != qint32(WhisperValueType::float32) && type != qint32(WhisperValueType::float16))
            Reader::fail(Kind::unsupportedType, QStringLiteral("%1 is %2 (type %3)")
                                                    .arg(where, isQuantized(type) ? QStringLiteral("quantized")
                                                                                  : QStringLiteral("of an unknown type"))
                                                    .arg(type));
        WhisperTensorEntry entry;
        entry.type = WhisperValueType(type);
        entry.dimensionCount = dimensions;
        qint64 elements = 1;
        for (int d = 0; d < dimensions; ++d) {
            const qint32 extent = in.int32("a tensor header");
            if (extent < 1)
                Reader::fail(Kind::invalidTensor, QStringLiteral("%1 has a dimension of %2").arg(where).arg(extent));
            entry.dimensions[size_t(d)] = extent;
            // The element count is the product of the extents, and an overflow is an error instead
            // of a wrapped size. For example, extents 3 and 80 give 240 elements.
            if (__builtin_mul_overflow(elements, qint64(extent), &elements))
                Reader::fail(Kind::invalidTensor, QStringLiteral("%1's size overflows").arg(where));
        }
        // For the example above, 240 elements take 960 bytes as float32 or 480 bytes as float16.
        const qint64 valueSize = entry.type == WhisperValueType::float32 ? 4 : 2;
        if (__builtin_mul_overflow(elements, valueSize, &entry.byteCount))
            Reader::fail(Kind::invalidTensor, QStringLiteral("%1's size overflows").arg(where));
        entry.elementCount = elements;
        entry.name.resize(nameLength);
        in.bytes(entry.name.data(), nameLength, "a tensor name");
        // Names must be unique across the file, which is what lets `tensor` return the first
        // match.
        if (seen.contains(entry.name))
            Reader::fail(Kind::invalidTensor, QStringLiteral("%1 repeats the name %2").arg(where, QString::fromUtf8(entry.name)));
        if (entry.byteCount > in.remaining())
            Reader::fail(Kind::invalidTensor, QStringLiteral("%1 (%2) is larger than the rest of the file")
                                                  .arg(where, QString::fromUtf8(entry.name)));
        // The data offset is the position just after the name; `skip` then seeks past the data and
        // leaves it unread.
        entry.offset = in.position;
        in.skip(entry.byteCount);
        seen.insert(entry.name);
        model.m_tensors.append(std::move(entry));
    }
    return model;
}

// A linear scan in file order. It returns null for an unknown name, and the returned pointer stays
// valid while this object's tensor list is unchanged.
const WhisperTensorEntry* WhisperModelFile::tensor(const QByteArray& name) const
{
    for (const WhisperTensorEntry& entry : m_tensors)
        if (entry.name == name)
            return &entry;
    return nullptr;
}

} // namespace kavro
