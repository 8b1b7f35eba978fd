#pragma once

// The speech model's own weight file (the ggml binary layout, little-endian):
//
//   magic            uint32 0x67676d6c
//   hyperparameters  11 × int32: vocabulary size, audio context, audio state,
//                    audio heads, audio layers, text context, text state,
//                    text heads, text layers, mel count, value type
//   mel filterbank   int32 mels, int32 FFT bins, mels × bins float32
//   vocabulary       int32 count, then count × (uint32 length, bytes)
//   tensors          until the end: int32 dimension count, int32 name length,
//                    int32 value type, the dimensions (int32 each, innermost
//                    first), the name, then the data
//
// Reading checks every count, length and offset against the bytes that remain
// before anything is allocated, so a damaged or hostile file costs no more
// memory than its own size. Tensor data are not read here, only located.
// Only English-only models (vocabulary 51,864, 80 mels, 201 bins) with float32
// or float16 values are accepted.

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <array>

class QIODevice;

namespace kavro {

class WhisperModelFileError : public Error {
public:
    enum class Kind {
        unreadable,          // cannot be opened or read
        empty,
        truncated,           // ends inside a section
        wrongMagic,
        invalidHyperparameter,
        notEnglishOnly,      // a multilingual (or other) vocabulary size
        invalidFilterbank,
        invalidVocabulary,
        invalidTensor,       // dimensions, name or size do not fit
        unsupportedType,     // quantized or unknown value type
    };
    WhisperModelFileError(Kind kind, QString detail);
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

struct WhisperHyperparameters {
    qint32 vocabularySize = 0;
    qint32 audioContext = 0;
    qint32 audioState = 0;
    qint32 audioHeads = 0;
    qint32 audioLayers = 0;
    qint32 textContext = 0;
    qint32 textState = 0;
    qint32 textHeads = 0;
    qint32 textLayers = 0;
    qint32 melCount = 0;
    qint32 valueType = 0; // 0 float32, 1 float16
    bool operator==(const WhisperHyperparameters&) const = default;
};

enum class WhisperValueType : qint32 { float32 = 0, float16 = 1 };

struct WhisperTensorEntry {
    QByteArray name;
    WhisperValueType type = WhisperValueType::float32;
    int dimensionCount = 0;
    std::array<qint64, 4> dimensions{1, 1, 1, 1}; // innermost first; unused ones are 1
    qint64 elementCount = 0;
    qint64 offset = 0;    // of the data, from the start of the file
    qint64 byteCount = 0;
    bool operator==(const WhisperTensorEntry&) const = default;
};

class WhisperModelFile {
public:
    static constexpr quint32 magic = 0x67676d6c;
    static constexpr qint32 englishVocabularySize = 51864;
    static constexpr qint32 melCount = 80;
    static constexpr qint32 binCount = 201;
    static constexpr int maximumDimensions = 4;

    // Throws WhisperModelFileError. Blocking.
    static WhisperModelFile read(const QString& path);
    // Reads from a random-access device open for reading.
    static WhisperModelFile read(QIODevice& device);

    const WhisperHyperparameters& hyperparameters() const { return m_hyperparameters; }
    // melCount × binCount weights, filter by filter.
    const QVector<float>& filters() const { return m_filters; }
    // Each token's bytes, by id (the file's count, at most the vocabulary size).
    const QList<QByteArray>& vocabulary() const { return m_vocabulary; }
    const QList<WhisperTensorEntry>& tensors() const { return m_tensors; }
    const WhisperTensorEntry* tensor(const QByteArray& name) const;

private:
    WhisperHyperparameters m_hyperparameters;
    QVector<float> m_filters;
    QList<QByteArray> m_vocabulary;
    QList<WhisperTensorEntry> m_tensors;
};

} // namespace kavro
