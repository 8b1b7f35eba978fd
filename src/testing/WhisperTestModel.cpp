/*
 * Builds complete speech model files in memory for tests: a magic number, eleven hyperparameters,
 * a mel filterbank, a made-up vocabulary, then one record per tensor filled with seeded random
 * values. whisperTestTensors sets the tensor names, the shapes and the order the values are drawn
 * in. build writes each record in that order; for the published layout it holds the records aside
 * and reorders them with publishedOrder, so both layouts carry the same weights for one seed.
 * build also reports where each section starts, and whisperDamagedModel uses those offsets to cut
 * or overwrite the bytes of a small valid file.
 */
#include "testing/WhisperTestModel.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QtEndian>
#include <QtCore/qfloat16.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

namespace kavro::testing {

namespace {

// 1000 Hz is 1000 / (200/3) = 15 mel; above that each mel is a factor of 6.4^(1/27), so 8000 Hz
// lands near 15 + ln 8 / (ln 6.4 / 27) ≈ 45.2 mel.
double hzToMel(double hz)
{
    // Linear below 1 kHz, logarithmic above.
    constexpr double linearStep = 200.0 / 3;
    constexpr double breakHz = 1000;
    const double logStep = std::log(6.4) / 27;
    if (hz < breakHz)
        return hz / linearStep;
    return breakHz / linearStep + std::log(hz / breakHz) / logStep;
}

// Inverse of hzToMel with the same constants: the break sits at 15 mel, so melToHz(15) is 1000 Hz
// and melToHz(hzToMel(x)) gives back x up to rounding.
double melToHz(double mel)
{
    constexpr double linearStep = 200.0 / 3;
    constexpr double breakHz = 1000;
    const double breakMel = breakHz / linearStep;
    const double logStep = std::log(6.4) / 27;
    if (mel < breakMel)
        return mel * linearStep;
    return breakHz * std::exp(logStep * (mel - breakMel));
}

// Appends values to bytes in little-endian order whatever the host's byte order; float16 converts
// through qfloat16 and swaps its two bytes as an unsigned 16-bit pattern.
struct Writer {
    QByteArray bytes;
    void int32(qint32 value)
    {
        char raw[4];
        qToLittleEndian(value, raw);
        bytes.append(raw, 4);
    }
    void float32(float value)
    {
        char raw[4];
        qToLittleEndian(value, raw);
        bytes.append(raw, 4);
    }
    void float16(float value)
    {
        const qfloat16 half(value);
        quint16 bits;
        std::memcpy(&bits, &half, 2);
        char raw[2];
        qToLittleEndian(bits, raw);
        bytes.append(raw, 2);
    }
};

// Only these two tensors are reshaped when build writes the published layout.
bool isConvBias(const QByteArray& name)
{
    return name == "encoder.conv1.bias" || name == "encoder.conv2.bias";
}

// The tensor names in the original checkpoint's order: a block holds its
// self-attention, its norm, the cross-attention and its norm, the MLP and its
// norm.
QList<QByteArray> publishedOrder(const WhisperTestModelSpec& spec)
{
    // Holds the same names as whisperTestTensors, block for block, but each attention comes before
    // its norm; build looks records up by these names, so a name missing here drops that tensor
    // from the file.
    QList<QByteArray> names;
    const auto attention = [&](const QByteArray& name) {
        for (const char* part : {".query.weight", ".query.bias", ".key.weight", ".value.weight", ".value.bias",
                                 ".out.weight", ".out.bias"})
            names.append(name + part);
    };
    const auto norm = [&](const QByteArray& name) {
        names.append(name + ".weight");
        names.append(name + ".bias");
    };
    const auto block = [&](const QByteArray& prefix, bool cross) {
        attention(prefix + "attn");
        norm(prefix + "attn_ln");
        if (cross) {
            attention(prefix + "cross_attn");
            norm(prefix + "cross_attn_ln");
        }
        for (const char* part : {"mlp.0.weight", "mlp.0.bias", "mlp.2.weight", "mlp.2.bias"})
            names.append(prefix + part);
        norm(prefix + "mlp_ln");
    };
    names += {"encoder.positional_embedding", "encoder.conv1.weight", "encoder.conv1.bias", "encoder.conv2.weight",
              "encoder.conv2.bias"};
    for (int i = 0; i < spec.audioLayers; ++i)
        block("encoder.blocks." + QByteArray::number(i) + '.', false);
    norm("encoder.ln_post");
    names += {"decoder.positional_embedding", "decoder.token_embedding.weight"};
    for (int i = 0; i < spec.textLayers; ++i)
        block("decoder.blocks." + QByteArray::number(i) + '.', true);
    norm("decoder.ln");
    return names;
}

// Where the sections of a written model start.
struct Layout {
    // The hyperparameters start right after the 4-byte magic number; build fills in the other
    // offsets.
    qsizetype hyperparameters = 4;
    qsizetype filterbank = 0;
    qsizetype vocabulary = 0;
    qsizetype tensors = 0;
};

// Writes the sections one after another and, when layout is non-null, stores where each begins.
// The hyperparameters are eleven int32 values, so from l.hyperparameters the vocabulary size is at
// +0, the audio heads at +12, the text layers at +32 and the float16 flag at +40.
QByteArray build(const WhisperTestModelSpec& spec, Layout* layout)
{
    Writer w;
    Layout l;
    w.int32(qint32(WhisperModelFile::magic));
    for (int value : {WhisperModelFile::englishVocabularySize, spec.audioContext, spec.audioState, spec.audioHeads,
                      spec.audioLayers, spec.textContext, spec.textState, spec.textHeads, spec.textLayers,
                      WhisperModelFile::melCount, spec.float16 ? 1 : 0})
        w.int32(value);

    // The filterbank section is the mel count and the bin count, then their product of float32
    // weights, filter by filter.
    l.filterbank = w.bytes.size();
    w.int32(WhisperModelFile::melCount);
    w.int32(WhisperModelFile::binCount);
    for (float weight : slaneyMelFilters())
        w.float32(weight);

    l.vocabulary = w.bytes.size();
    const QList<QByteArray> vocabulary = whisperTestVocabulary();
    // A token count, then each token as its byte length followed by its bytes.
    w.int32(qint32(vocabulary.size()));
    for (const QByteArray& token : vocabulary) {
        w.int32(qint32(token.size()));
        w.bytes += token;
    }

    l.tensors = w.bytes.size();
    // One generator seeded by spec.seed draws every value in whisperTestTensors order, so one seed
    // yields the same weights in either layout.
    std::mt19937 random(spec.seed);
    std::uniform_real_distribution<float> value(-0.1f, 0.1f);
    // In the published layout each record is made aside and placed in the
    // checkpoint's order at the end; the values are drawn in the same order.
    QHash<QByteArray, QByteArray> records;
    for (WhisperTestTensor tensor : whisperTestTensors(spec)) {
        // Innermost first, {channels} becomes {1, channels}; the type was fixed from the
        // one-dimensional shape, so these biases stay float32.
        if (spec.publishedLayout && isConvBias(tensor.name))
            tensor.dimensions = {1, tensor.dimensions.front()};
        // Each record is the dimension count, the name length, the type (1 for float16, else 0),
        // the dimensions, the name, then the values; the element count is the product of the
        // dimensions.
        const qsizetype recordStart = w.bytes.size();
        w.int32(qint32(tensor.dimensions.size()));
        w.int32(qint32(tensor.name.size()));
        w.int32(tensor.float16 ? 1 : 0);
        qint64 elements = 1;
        for (qint64 extent : tensor.dimensions) {
            w.int32(qint32(extent));
            elements *= extent;
        }
        w.bytes += tensor.name;
        for (qint64 i = 0; i < elements; ++i) {
            float v = value(random);
            // Rounding through qfloat16 makes a float32 file hold exactly the values of the
            // float16 file with this seed.
            if (spec.halfRepresentable)
                v = float(qfloat16(v));
            if (tensor.float16)
                w.float16(v);
            else
                w.float32(v);
        }
        // The finished record is cut back off the buffer and kept by name, to be appended in
        // publishedOrder once every value is drawn.
        if (spec.publishedLayout) {
            records.insert(tensor.name, w.bytes.mid(recordStart));
            w.bytes.truncate(recordStart);
        }
    }
    if (spec.publishedLayout) {
        for (const QByteArray& name : publishedOrder(spec))
            w.bytes += records.value(name);
    }
    if (layout)
        *layout = l;
    return w.bytes;
}

// Overwrites the four bytes at `at` with a little-endian int32; at + 4 must not pass the end of
// bytes.
void patchInt32(QByteArray& bytes, qsizetype at, qint32 value)
{
    qToLittleEndian(value, bytes.data() + at);
}

} // namespace

// The edges are mels + 2 points spaced evenly in mel from 0 to hzToMel(8000). Filter m rises from
// edge m to edge m + 1 and falls to edge m + 2. Bin b sits at b × 8000 / (bins − 1) Hz, so with
// 201 bins they are 40 Hz apart. Each triangle's peak of 1 is scaled by 2 / (upper − lower), which
// gives every filter the same area.
QVector<float> slaneyMelFilters()
{
    constexpr int mels = WhisperModelFile::melCount;
    constexpr int bins = WhisperModelFile::binCount;
    constexpr double rate = 16000;
    QVector<double> edges(mels + 2);
    const double top = hzToMel(rate / 2);
    for (int i = 0; i < mels + 2; ++i)
        edges[i] = melToHz(top * i / (mels + 1));
    QVector<float> filters(qsizetype(mels) * bins);
    for (int m = 0; m < mels; ++m) {
        const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
        const double area = 2.0 / (upper - lower);
        for (int b = 0; b < bins; ++b) {
            const double hz = b * (rate / 2) / (bins - 1);
            const double rising = (hz - lower) / (centre - lower);
            const double falling = (upper - hz) / (upper - centre);
            // The smaller of the two slopes traces the triangle, and the max with zero clears the
            // bins outside it.
            filters[qsizetype(m) * bins + b] = float(std::max(0.0, std::min(rising, falling)) * area);
        }
    }
    return filters;
}

QList<QByteArray> whisperTestVocabulary()
{
    QList<QByteArray> tokens;
    tokens.reserve(50256);
    // Ids 0 to 255 become the single byte of the same value; id 1000, for example, becomes "
    // t1000".
    for (int id = 0; id < 50256; ++id) {
        if (id < 256)
            tokens.append(QByteArray(1, char(id)));
        else
            tokens.append(" t" + QByteArray::number(id));
    }
    // The four split-character ids are overwritten after the loop, replacing their " t<id>"
    // strings.
    tokens[splitCharacterTokens[0]] = "caf\xC3";
    tokens[splitCharacterTokens[1]] = "\xA9 au";
    tokens[splitCharacterTokens[2]] = " \xE2\x82";
    tokens[splitCharacterTokens[3]] = "\xAC!";
    return tokens;
}

QList<WhisperTestTensor> whisperTestTensors(const WhisperTestModelSpec& spec)
{
    QList<WhisperTestTensor> tensors;
    // Shapes are given outermost first (as the model family states them) and
    // written innermost first. Positional embeddings, biases and norms stay
    // float32 in a float16 file.
    const auto add = [&](const QByteArray& name, QList<qint64> shape) {
        const bool half = spec.float16 && shape.size() >= 2 && !name.endsWith("positional_embedding");
        // For example, conv1.weight given as {a, melCount, 3} is written as {3, melCount, a}.
        std::reverse(shape.begin(), shape.end());
        tensors.append({name, shape, half});
    };
    const auto norm = [&](const QByteArray& name, qint64 state) {
        add(name + ".weight", {state});
        add(name + ".bias", {state});
    };
    const auto attention = [&](const QByteArray& name, qint64 state) {
        add(name + ".query.weight", {state, state});
        add(name + ".query.bias", {state});
        add(name + ".key.weight", {state, state});
        add(name + ".value.weight", {state, state});
        add(name + ".value.bias", {state});
        add(name + ".out.weight", {state, state});
        add(name + ".out.bias", {state});
    };
    // This is the plain layout's file order and the draw order: each norm comes before its
    // attention, cross-attention appears only in decoder blocks, and the MLP's hidden width is
    // four times the state.
    const auto block = [&](const QByteArray& prefix, qint64 state, bool cross) {
        norm(prefix + "attn_ln", state);
        attention(prefix + "attn", state);
        if (cross) {
            norm(prefix + "cross_attn_ln", state);
            attention(prefix + "cross_attn", state);
        }
        norm(prefix + "mlp_ln", state);
        add(prefix + "mlp.0.weight", {4 * state, state});
        add(prefix + "mlp.0.bias", {4 * state});
        add(prefix + "mlp.2.weight", {state, 4 * state});
        add(prefix + "mlp.2.bias", {state});
    };
    const qint64 a = spec.audioState;
    add("encoder.positional_embedding", {spec.audioContext, a});
    add("encoder.conv1.weight", {a, WhisperModelFile::melCount, 3});
    add("encoder.conv1.bias", {a});
    add("encoder.conv2.weight", {a, a, 3});
    add("encoder.conv2.bias", {a});
    for (int i = 0; i < spec.audioLayers; ++i)
        block("encoder.blocks." + QByteArray::number(i) + '.', a, false);
    norm("encoder.ln_post", a);
    const qint64 t = spec.textState;
    add("decoder.positional_embedding", {spec.textContext, t});
    // One row per WhisperModelFile::englishVocabularySize, the count build also writes as the
    // first hyperparameter.
    add("decoder.token_embedding.weight", {WhisperModelFile::englishVocabularySize, t});
    for (int i = 0; i < spec.textLayers; ++i)
        block("decoder.blocks." + QByteArray::number(i) + '.', t, true);
    norm("decoder.ln", t);
    return tensors;
}

QByteArray whisperTestModelBytes(const WhisperTestModelSpec& spec)
{
    return build(spec, nullptr);
}

void writeWhisperTestModel(const QString& path, const WhisperTestModelSpec& spec)
{
    QFile file(path);
    const QByteArray bytes = whisperTestModelBytes(spec);
    // Throws when the file cannot be opened or when the write stores fewer bytes than the model
    // holds.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the test model " + path.toStdString());
}

QString pythonWithNumpy()
{
    // Each candidate runs `import numpy` and is accepted only on a normal exit with code 0 within
    // 30 seconds; an empty findExecutable result is skipped.
    for (const QString& candidate : {QStringLiteral("/usr/bin/python3"), QStandardPaths::findExecutable("python3")}) {
        if (candidate.isEmpty())
            continue;
        QProcess probe;
        probe.start(candidate, {"-c", "import numpy"});
        if (probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
            return candidate;
    }
    return {};
}

QByteArray whisperDamagedModel(WhisperModelDamage damage)
{
    // A four-wide, one-layer float32 model keeps the file small and gives the first tensor, the
    // encoder positional embedding, a known 4 × 4 shape.
    WhisperTestModelSpec spec;
    spec.audioContext = 4;
    spec.textContext = 4;
    spec.audioState = spec.textState = 4;
    spec.audioLayers = spec.textLayers = 1;
    Layout l;
    QByteArray bytes = build(spec, &l);
    // The first tensor's header: dimension count, name length, type, dimensions.
    const qsizetype tensor = l.tensors;
    // 12 bytes for the three leading int32 values, 8 for its two dimensions, then the name without
    // its terminating zero.
    const qsizetype firstData = tensor + 12 + 2 * 4 + qsizetype(sizeof("encoder.positional_embedding") - 1);
    using D = WhisperModelDamage;
    switch (damage) {
    case D::empty:
        return {};
    case D::truncatedMagic:
        return bytes.left(2);
    case D::truncatedHyperparameters:
        // The magic plus 20 bytes: five of the eleven hyperparameters.
        return bytes.left(l.hyperparameters + 20);
    case D::truncatedFilterbank:
        // The two counts and 1000 bytes, which is 250 of the weights.
        return bytes.left(l.filterbank + 8 + 1000);
    case D::truncatedVocabulary:
        return bytes.left(l.vocabulary + 4 + 3000);
    case D::truncatedTensorHeader:
        // The dimension count, the name length and two of the type's four bytes.
        return bytes.left(tensor + 14);
    case D::truncatedTensorData:
        // Ten bytes into the data: two and a half float32 values.
        return bytes.left(firstData + 10);
    case D::wrongMagic:
        bytes[0] = 'X';
        break;
    case D::vocabularyCountAboveSize:
        patchInt32(bytes, l.vocabulary, WhisperModelFile::englishVocabularySize + 1);
        break;
    case D::tokenLengthPastEnd:
        patchInt32(bytes, l.vocabulary + 4, std::numeric_limits<qint32>::max());
        break;
    case D::dimensionCountAboveFour:
        // Only the count changes; the header still holds two dimensions.
        patchInt32(bytes, tensor, 5);
        break;
    case D::dimensionProductOverflows:
        // Four dimensions of 2^31 - 1 each: the product needs 124 bits.
        patchInt32(bytes, tensor, 4);
        // The four values start at tensor + 12, so they cover the two dimensions and the first
        // eight bytes of the name.
        for (int d = 0; d < 4; ++d)
            patchInt32(bytes, tensor + 12 + 4 * d, std::numeric_limits<qint32>::max());
        break;
    case D::tensorLargerThanRest:
        // A first dimension of 10^9 with the second still 4 asks for 4 × 10^9 float32 values, 16 ×
        // 10^9 bytes, far past the file's end.
        patchInt32(bytes, tensor + 12, 1'000'000'000);
        break;
    case D::quantizedTensor:
        // Type 2 is neither of the two types build writes, 0 for float32 and 1 for float16.
        patchInt32(bytes, tensor + 8, 2);
        break;
    case D::unknownTensorType:
        patchInt32(bytes, tensor + 8, 99);
        break;
    case D::quantizedFile:
        // +40 is the file's float16 flag.
        patchInt32(bytes, l.hyperparameters + 40, 2);
        break;
    case D::multilingualVocabulary:
        patchInt32(bytes, l.hyperparameters, 51865);
        break;
    case D::zeroHyperparameter:
        patchInt32(bytes, l.hyperparameters + 12, 0); // audio heads
        break;
    case D::negativeHyperparameter:
        patchInt32(bytes, l.hyperparameters + 32, -1); // text layers
        break;
    case D::nonFiniteFilter:
        // +8 skips the filterbank's two counts, and +40 then lands on the eleventh weight.
        qToLittleEndian(std::numeric_limits<float>::quiet_NaN(), bytes.data() + l.filterbank + 8 + 40);
        break;
    case D::duplicateTensorName: {
        // The first tensor (a header and its data) written again at the end.
        const qsizetype length = firstData + 4 * 4 * spec.audioContext - tensor;
        bytes += bytes.mid(tensor, length);
        break;
    }
    }
    return bytes;
}

} // namespace kavro::testing
