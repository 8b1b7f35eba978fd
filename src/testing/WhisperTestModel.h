#pragma once

// Complete speech model files of tiny dimensions for tests: the real
// vocabulary size with made-up token strings, the real Slaney-scale,
// area-normalised mel filterbank, and seeded random tensors in float32 or
// float16 with the names and shapes of the model family. Damaged variants
// exercise the reader's refusals.

#include "transcription/WhisperModelFile.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QVector>

namespace kavro::testing {

struct WhisperTestModelSpec {
    int audioContext = 1500;
    int audioState = 16;
    int audioHeads = 2;
    int audioLayers = 2;
    int textContext = 448;
    int textState = 16;
    int textHeads = 2;
    int textLayers = 2;
    bool float16 = false;
    // Every value rounded to half precision, so a float32 file holds exactly
    // the weights of the float16 file with the same seed.
    bool halfRepresentable = false;
    // The layout of the files the model family publishes: tensors in the
    // order of the original checkpoint (each block's attention before its
    // norm), the convolutions' biases as [channels][1] in float32, float16
    // for every other tensor of two or more dimensions but the positional
    // embeddings (with `float16`). The weights are those of the plain layout
    // with the same seed, only placed differently.
    bool publishedLayout = false;
    quint32 seed = 1;

    // The dimensions of small.en, in half precision: what the benchmarks
    // measure speed with.
    static WhisperTestModelSpec smallEn()
    {
        WhisperTestModelSpec spec;
        spec.audioContext = 1500;
        spec.audioState = spec.textState = 768;
        spec.audioHeads = spec.textHeads = 12;
        spec.audioLayers = spec.textLayers = 12;
        spec.textContext = 448;
        spec.float16 = true;
        return spec;
    }
};

// 80 × 201 weights, filter by filter: triangles on the Slaney mel scale from
// 0 Hz to 8 kHz, each divided by its width in Hz over 2 (equal area).
QVector<float> slaneyMelFilters();

// The text tokens of the made-up vocabulary (ids 0…50,255): ids 0…255 are the
// single bytes; among the rest, `splitCharacterTokens` hold characters split
// across two tokens; every other id is " t<id>".
QList<QByteArray> whisperTestVocabulary();
// Ids of "caf\xC3" and "\xA9 au", then " \xE2\x82" and "\xAC!" (é and € split).
inline constexpr int splitCharacterTokens[4] = {300, 301, 302, 303};

// The shapes written, innermost first, by name, in the order their values are
// drawn (the file order of the plain layout).
struct WhisperTestTensor {
    QByteArray name;
    QList<qint64> dimensions;
    bool float16 = false;
};
QList<WhisperTestTensor> whisperTestTensors(const WhisperTestModelSpec& spec);

QByteArray whisperTestModelBytes(const WhisperTestModelSpec& spec = {});
void writeWhisperTestModel(const QString& path, const WhisperTestModelSpec& spec = {});

// A fault of a damaged file and the kind of error the reader must report.
enum class WhisperModelDamage {
    empty,
    truncatedMagic,
    truncatedHyperparameters,
    truncatedFilterbank,
    truncatedVocabulary,
    truncatedTensorHeader,
    truncatedTensorData,
    wrongMagic,
    vocabularyCountAboveSize,
    tokenLengthPastEnd,
    dimensionCountAboveFour,
    dimensionProductOverflows,
    tensorLargerThanRest,
    quantizedTensor,
    unknownTensorType,
    quantizedFile,
    multilingualVocabulary,
    zeroHyperparameter,
    negativeHyperparameter,
    nonFiniteFilter,
    duplicateTensorName,
};
// A Python interpreter that imports numpy (the independent log-mel
// reference runs on it): Debian's /usr/bin/python3 first, where python3-numpy
// installs, then python3 on PATH. Empty when there is none.
QString pythonWithNumpy();

// A small valid model (float32) with the damage applied.
QByteArray whisperDamagedModel(WhisperModelDamage damage);

} // namespace kavro::testing
