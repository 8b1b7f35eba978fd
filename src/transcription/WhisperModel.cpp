/*
 * Loads a Whisper-style speech model from a tensor file and runs its encoder and its cached,
 * multi-lane decoder on the CPU. load reads the file's directory and checks the tensor count,
 * every name and every shape against whisperTensorShapes before any weight is read. It then fills
 * the model through Loader, keeping encoder weights as float32 and decoder weights as float16
 * where the file stores them so. encode turns a mel spectrogram into audioContext rows of
 * audioState values, reusing buffers held in EncoderWork. A WhisperDecoderState built from that
 * output computes the cross-attention keys and values once; feedLanes then appends tokens to one
 * or more lanes, each with its own self-attention cache, and writes logits for the rows that ask.
 */
#include "transcription/WhisperModel.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <QtCore/qfloat16.h>

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace kavro {

namespace {

using Kind = WhisperModelError::Kind;

// Maps each error kind to the translated sentence shown to the user; a value outside the listed
// kinds falls through to an empty string.
QString sentence(Kind kind)
{
    switch (kind) {
    case Kind::missingTensor:
        return QCoreApplication::translate("WhisperModel", "The speech model file lacks some of its weights.");
    case Kind::unexpectedTensor:
        return QCoreApplication::translate("WhisperModel", "The speech model file holds weights this model does not have.");
    case Kind::wrongShape:
        return QCoreApplication::translate("WhisperModel", "The speech model's weights do not fit its dimensions.");
    case Kind::nonFiniteWeight:
        return QCoreApplication::translate("WhisperModel", "The speech model's weights are damaged.");
    case Kind::unsupportedContext:
        return QCoreApplication::translate("WhisperModel", "The speech model does not take 30-second windows.");
    }
    return {};
}

// Marked noreturn, so the code after a failed check, such as the dereference in Loader::read, is
// known to be unreachable.
[[noreturn]] void fail(Kind kind, const QString& detail)
{
    throw WhisperModelError(kind, detail);
}

// ---- numerics --------------------------------------------------------------

// Runs body(begin, end) over [0, count) in pieces on the workers, so the
// work between the products runs on every core like them; pieces smaller
// than `grain` stay on the calling thread.
template<typename Body>
void parallelFor(qsizetype count, qsizetype grain, const Body& body)
{
    whisperParallelFor(count, grain, body);
}

// y[n][out] = x[n][in] · Wᵀ + b, float32 weights (the encoder's).
void linear(const float* x, int n, const WhisperModel::Linear& layer, float* y)
{
    // One row (a decoded token): a product with a vector. sgemm would first
    // copy the whole weight matrix into its packed layout, every token.
    if (n == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, layer.out, layer.in, 1.0f, layer.weight.single.data(), layer.in, x,
                    1, 0.0f, y, 1);
    else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, layer.out, layer.in, 1.0f, x, layer.in,
                    layer.weight.single.data(), layer.in, 0.0f, y, layer.out);
    // The encoder's key projections have no bias and skip this step; BLAS ran with beta 0, so y
    // holds only the product until the bias is added here.
    if (!layer.bias.empty()) {
        // The grain keeps each piece near 2^15 values: with 512 outputs a piece is at least 64
        // rows, and max(1, …) keeps it positive when out exceeds 32768.
        parallelFor(n, std::max(1, (1 << 15) / layer.out), [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                float* row = y + i * layer.out;
                for (int j = 0; j < layer.out; ++j)
                    row[j] += layer.bias[j];
            }
        });
    }
}

void layerNormRows(const float* x, qsizetype begin, qsizetype end, int d, const WhisperModel::Norm& norm, float* y)
{
    // Each row is normalised on its own, so pieces of rows can run on different workers without
    // sharing state.
    for (qsizetype i = begin; i < end; ++i) {
        const float* in = x + qsizetype(i) * d;
        float* out = y + qsizetype(i) * d;
        // Mean and variance accumulate in double, and the variance is taken in a second pass
        // around the mean, which avoids the cancellation of the sum-of-squares form on rows with a
        // large common offset.
        double mean = 0;
        for (int j = 0; j < d; ++j)
            mean += in[j];
        mean /= d;
        double variance = 0;
        for (int j = 0; j < d; ++j)
            variance += (in[j] - mean) * (in[j] - mean);
        variance /= d;
        // normEpsilon keeps the scale finite for a constant row, whose variance is 0.
        const float scale = float(1.0 / std::sqrt(variance + WhisperModel::normEpsilon));
        const float m = float(mean);
        for (int j = 0; j < d; ++j)
            out[j] = (in[j] - m) * scale * norm.weight[j] + norm.bias[j];
    }
}

void layerNorm(const float* x, int n, int d, const WhisperModel::Norm& norm, float* y)
{
    // Grain of 2^15 / d rows, so for d = 512 each piece has at least 64 rows.
    parallelFor(n, std::max(1, (1 << 15) / d),
                [&](qsizetype begin, qsizetype end) { layerNormRows(x, begin, end, d, norm, y); });
}


// The exact form, 0.5·x·(1 + erf(x/√2)), with erf by Abramowitz and Stegun
// 7.1.26 (absolute error below 1.5e-7, about a float's own rounding).
void geluRange(float* __restrict x, qsizetype count)
{
    // Works element by element in place, so gelu can split any range among the workers.
    for (qsizetype i = 0; i < count; ++i) {
        const float v = x[i];
        // z = |v|/√2. The polynomial gives erf(z) only for z ≥ 0, and copysign restores the sign
        // afterwards because erf is odd.
        const float z = std::abs(v) * 0.70710678118654752f;
        const float t = 1.0f / (1.0f + 0.3275911f * z);
        const float poly =
            t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
        // The argument −z² is never positive. At v = 0: z = 0, t = 1 and the five coefficients sum
        // to about 1, so erfAbs is about 0 and the result is 0. For large positive v, erfAbs tends
        // to 1 and the result tends to v.
        const float erfAbs = 1.0f - poly * whisperExpNonPositive(-z * z);
        x[i] = 0.5f * v * (1.0f + std::copysign(erfAbs, v));
    }
}

void gelu(float* x, qsizetype count)
{
    // Captures only the pointer, by value; each piece works on its own subrange of at least 2^16
    // values.
    parallelFor(count, 1 << 16, [x](qsizetype begin, qsizetype end) { geluRange(x + begin, end - begin); });
}

// Multi-head attention of nq queries over nk keys; q, k, v, out have `d`
// values per row. With `causalOffset` ≥ 0, query i sees keys 0…causalOffset + i.
// With `keepWeights`, `scores` holds heads × nq × nk values and they are the
// weights afterwards; without, nq × nk values reused head by head, so the
// encoder's scores stay in cache between the products.
void attention(const float* q, const float* k, const float* v, int nq, int nk, int d, int heads,
               int causalOffset, float* scores, float* out, bool keepWeights)
{
    // Heads split the width evenly. Head h uses columns h·dh through h·dh + dh − 1 of every row,
    // reached by offsetting the pointers while keeping the leading dimension d.
    const int dh = d / heads;
    // The 1/√dh scale is applied as sgemm's alpha, so q·kᵀ comes out already scaled.
    const float scale = 1.0f / std::sqrt(float(dh));
    for (int h = 0; h < heads; ++h) {
        // Without keepWeights every head overwrites the same nq × nk block. This works because the
        // second sgemm has consumed the block before the next head starts.
        float* s = keepWeights ? scores + qsizetype(h) * nq * nk : scores;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nq, nk, dh, scale, q + h * dh, d, k + h * dh, d, 0.0f,
                    s, nk);
        // Captures by value, so each worker has its own s, nk and causalOffset. The grain is 2^16
        // / nk rows; for example, 1000 keys give at least 65 rows a piece.
        parallelFor(nq, std::max<qsizetype>(1, (1 << 16) / nk), [=](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                float* row = s + i * nk;
                int visible = nk;
                if (causalOffset >= 0) {
                    // Example: causalOffset 5 and row 2 give 8 visible keys. Columns 8 through nk
                    // − 1 are zeroed, so the following product with v over all nk columns takes
                    // nothing from keys past the mask.
                    visible = std::min(nk, causalOffset + int(i) + 1);
                    std::fill(row + visible, row + nk, 0.0f);
                }
                whisperSoftmaxRow(row, visible);
            }
        });
        // Writes head h's dh output columns into out at the same offset and leading dimension d,
        // so after the loop each row of out holds all heads side by side.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, nq, dh, nk, 1.0f, s, nk, v + h * dh, d, 0.0f,
                    out + h * dh, d);
    }
}

// The decoder's products: weights as the file holds them.
void decoderLinear(const float* x, int n, const WhisperModel::Linear& layer, float* y)
{
    // Unlike linear, the weight may be float16 here; whisperProduct gets the whole WhisperMatrix,
    // the bias and the output width.
    whisperProduct(x, n, layer.weight, layer.bias, y, layer.out);
}

// The decoder's attention, weights kept for the observer: a few queries (a
// token, or one per candidate) on the workers head by head, a whole prompt
// through OpenBLAS.
void decoderAttention(const float* q, const float* k, const float* v, int nq, int nk, int d, int heads,
                      int causalOffset, float* scores, float* out)
{
    // On the BLAS path, keepWeights is set, so the caller must size scores for heads × nq × nk
    // values.
    if (nq <= 8)
        whisperAttendFew(q, k, v, nq, nk, d, d, heads, causalOffset, scores, out);
    else
        attention(q, k, v, nq, nk, d, heads, causalOffset, scores, out, true);
}

void addInPlace(float* x, const float* y, qsizetype count)
{
    // Used for each residual connection: x accumulates the sublayer output held in y.
    parallelFor(count, 1 << 16, [x, y](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            x[i] += y[i];
    });
}

// ---- loading --------------------------------------------------------------

struct Loader {
    // Pulls tensors out of the file by name. entries maps names to directory entries, used records
    // each name read, and raw is one buffer reused for every tensor, so its bytes are valid only
    // until the next read.
    QIODevice& file;
    const WhisperModelFile& directory;
    QHash<QByteArray, const WhisperTensorEntry*> entries;
    QSet<QByteArray> used;
    QByteArray raw;

    const WhisperTensorEntry& read(const QByteArray& name)
    {
        // A name absent from the file throws missingTensor. A failed seek or a short read throws
        // the file error truncated, with the tensor's name.
        const WhisperTensorEntry* entry = entries.value(name);
        if (!entry)
            fail(Kind::missingTensor, QString::fromLatin1(name));
        used.insert(name);
        raw.resize(entry->byteCount);
        if (!file.seek(entry->offset) || file.read(raw.data(), entry->byteCount) != entry->byteCount)
            throw WhisperModelFileError(WhisperModelFileError::Kind::truncated, QString::fromLatin1(name));
        return *entry;
    }

    // A weight matrix; float16 stays float16 with `keepHalf`.
    WhisperMatrix matrix(const QByteArray& name, int rows, int columns, bool keepHalf)
    {
        WhisperMatrix m;
        m.rows = rows;
        m.columns = columns;
        const WhisperTensorEntry* entry = entries.value(name);
        // Float16 is kept only when asked for and when the file stores float16. In every other
        // case, including a missing name, take converts to float32, so a missing tensor still
        // fails inside read.
        if (!keepHalf || !entry || entry->type != WhisperValueType::float16) {
            m.single = take(name);
            return m;
        }
        read(name);
        // The bits are stored unchanged. Only the exponent test below inspects them; nothing here
        // widens them.
        m.half.resize(size_t(entry->elementCount));
        for (qint64 i = 0; i < entry->elementCount; ++i) {
            const quint16 bits = qFromLittleEndian<quint16>(raw.constData() + 2 * i);
            // All exponent bits set: infinity or NaN.
            if ((bits & 0x7c00) == 0x7c00)
                fail(Kind::nonFiniteWeight, QString::fromLatin1(name));
            m.half[size_t(i)] = bits;
        }
        return m;
    }

    std::vector<float> take(const QByteArray& name)
    {
        // Decodes raw as little-endian float16 widened through qfloat16, or else as little-endian
        // float32. It then rejects the tensor if any value is infinite or NaN.
        const WhisperTensorEntry* entry = &read(name);
        std::vector<float> values(size_t(entry->elementCount));
        if (entry->type == WhisperValueType::float16) {
            for (qint64 i = 0; i < entry->elementCount; ++i) {
                const quint16 bits = qFromLittleEndian<quint16>(raw.constData() + 2 * i);
                qfloat16 half;
                // memcpy moves the raw bits into the qfloat16 object directly, without any
                // conversion from a number.
                std::memcpy(static_cast<void*>(&half), &bits, 2);
                values[size_t(i)] = float(half);
            }
        } else {
            for (qint64 i = 0; i < entry->elementCount; ++i)
                values[size_t(i)] = qFromLittleEndian<float>(raw.constData() + 4 * i);
        }
        for (float value : values) {
            if (!std::isfinite(value))
                fail(Kind::nonFiniteWeight, QString::fromLatin1(name));
        }
        return values;
    }

    // The weight is out × in, row-major, so a file tensor stored as [out][in] needs no transpose.
    // Passing bias = false skips reading the bias, as for attention keys.
    WhisperModel::Linear linear(const QByteArray& name, int in, int out, bool keepHalf, bool bias = true)
    {
        WhisperModel::Linear layer;
        layer.in = in;
        layer.out = out;
        layer.weight = matrix(name + ".weight", out, in, keepHalf);
        if (bias)
            layer.bias = take(name + ".bias");
        return layer;
    }

    WhisperModel::Norm norm(const QByteArray& name)
    {
        return {take(name + ".weight"), take(name + ".bias")};
    }

    WhisperModel::Attention attention(const QByteArray& name, int state, bool keepHalf)
    {
        WhisperModel::Attention a;
        a.query = linear(name + ".query", state, state, keepHalf);
        // Keys carry no bias, matching the shape list, which has no key.bias entry.
        a.key = linear(name + ".key", state, state, keepHalf, false);
        a.value = linear(name + ".value", state, state, keepHalf);
        a.out = linear(name + ".out", state, state, keepHalf);
        return a;
    }

    // A decoder block (with cross-attention) keeps float16 weights.
    WhisperModel::Block block(const QByteArray& prefix, int state, bool cross)
    {
        // The cross flag doubles as keepHalf. Encoder blocks get float32 weights, which linear
        // reads through weight.single, while decoder blocks keep float16 for whisperProduct. An
        // encoder block leaves crossNorm and cross empty.
        WhisperModel::Block b;
        b.attentionNorm = norm(prefix + "attn_ln");
        b.attention = attention(prefix + "attn", state, cross);
        if (cross) {
            b.crossNorm = norm(prefix + "cross_attn_ln");
            b.cross = attention(prefix + "cross_attn", state, cross);
        }
        b.mlpNorm = norm(prefix + "mlp_ln");
        b.mlpIn = linear(prefix + "mlp.0", state, 4 * state, cross);
        b.mlpOut = linear(prefix + "mlp.2", 4 * state, state, cross);
        return b;
    }
};

// These two are the only tensors whose stored shape may differ from the listed one.
bool isConvBias(const QByteArray& name)
{
    return name == "encoder.conv1.bias" || name == "encoder.conv2.bias";
}

} // namespace

// Passes the user sentence for the kind, a fixed identifier and the detail to the base Error, and
// keeps the kind.
WhisperModelError::WhisperModelError(Kind kind, QString detail)
    : Error(sentence(kind), QStringLiteral("VrelV2.WhisperModel"), std::move(detail)), m_kind(kind)
{
}

QList<WhisperTensorShape> whisperTensorShapes(const WhisperHyperparameters& p)
{
    // Lists every tensor the hyperparameters imply, in the order load later reads them. load
    // checks the file against this list by name and by exact dimensions.
    QList<WhisperTensorShape> shapes;
    // Given outermost first, as the model family states them.
    const auto add = [&](const QByteArray& name, QList<qint64> shape) {
        // Reversed to innermost first, the order the directory's dimensions are compared in:
        // conv1's {state, melCount, 3} becomes {3, melCount, state}.
        std::reverse(shape.begin(), shape.end());
        shapes.append({name, shape});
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
    const qint64 a = p.audioState;
    add("encoder.positional_embedding", {p.audioContext, a});
    // The convolution kernels are [out][in][3], which load reads as a linear layer with in × 3
    // inputs.
    add("encoder.conv1.weight", {a, p.melCount, 3});
    add("encoder.conv1.bias", {a});
    add("encoder.conv2.weight", {a, a, 3});
    add("encoder.conv2.bias", {a});
    // Each encoder block adds 15 tensors (2 + 7 + 2 + 4), and each decoder block adds 24 with its
    // cross-attention's 9. With the 11 tensors outside the blocks, these give load's expected
    // count.
    for (int i = 0; i < p.audioLayers; ++i)
        block("encoder.blocks." + QByteArray::number(i) + '.', a, false);
    norm("encoder.ln_post", a);
    const qint64 t = p.textState;
    add("decoder.positional_embedding", {p.textContext, t});
    add("decoder.token_embedding.weight", {p.vocabularySize, t});
    for (int i = 0; i < p.textLayers; ++i)
        block("decoder.blocks." + QByteArray::number(i) + '.', t, true);
    norm("decoder.ln", t);
    return shapes;
}

WhisperModel WhisperModel::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw WhisperModelFileError(WhisperModelFileError::Kind::unreadable, file.errorString());
    return load(file);
}

WhisperModel WhisperModel::load(QIODevice& file)
{
    // Parses the header and directory; tensor data is read later, tensor by tensor, through
    // Loader.
    const WhisperModelFile directory = WhisperModelFile::read(file);
    const WhisperHyperparameters& p = directory.hyperparameters();
    // The decoder's cross-attention reads the encoder's output as it is.
    if (p.audioState != p.textState)
        fail(Kind::wrongShape, QStringLiteral("audio state %1, text state %2").arg(p.audioState).arg(p.textState));

    // The count first: a header claiming thousands of layers costs nothing
    // before the names are listed.
    const qint64 expectedCount = 11 + 15 * qint64(p.audioLayers) + 24 * qint64(p.textLayers);
    const qint64 count = directory.tensors().size();
    if (count < expectedCount)
        fail(Kind::missingTensor, QStringLiteral("%1 tensors of %2").arg(count).arg(expectedCount));
    if (count > expectedCount)
        fail(Kind::unexpectedTensor, QStringLiteral("%1 tensors of %2").arg(count).arg(expectedCount));

    // Every tensor by name and shape before any data is read.
    Loader loader{file, directory, {}, {}, {}};
    // The map holds pointers into directory's entries, which stay alive until load returns.
    for (const WhisperTensorEntry& entry : directory.tensors())
        loader.entries.insert(entry.name, &entry);
    QSet<QByteArray> expectedNames;
    for (const WhisperTensorShape& shape : whisperTensorShapes(p)) {
        expectedNames.insert(shape.name);
        const WhisperTensorEntry* entry = loader.entries.value(shape.name);
        if (!entry)
            fail(Kind::missingTensor, QString::fromLatin1(shape.name));
        QList<qint64> actual;
        for (int d = 0; d < entry->dimensionCount; ++d)
            actual.append(entry->dimensions[d]);
        // The family's converter writes the convolutions' biases as [state][1].
        const bool columnBias = isConvBias(shape.name) && actual == QList<qint64>{1, shape.dimensions[0]};
        if (actual != shape.dimensions && !columnBias)
            fail(Kind::wrongShape, QString::fromLatin1(shape.name));
    }
    for (const WhisperTensorEntry& entry : directory.tensors()) {
        if (!expectedNames.contains(entry.name))
            fail(Kind::unexpectedTensor, QString::fromLatin1(entry.name));
    }

    WhisperModel model;
    model.m_hyperparameters = p;
    model.m_filters = directory.filters();
    model.m_vocabulary = directory.vocabulary();
    const int a = p.audioState;
    // The positional embeddings stay float32 and are indexed as [position][state] in encode and
    // feedLanes.
    model.m_encoderPosition = loader.take("encoder.positional_embedding");
    // A convolution is held as a linear layer with melCount × 3 (or state × 3) inputs. The file's
    // [out][in][3] kernel, read row-major, matches the rows encode builds as channel × 3 + tap.
    model.m_conv1 = loader.linear("encoder.conv1", p.melCount * 3, a, false);
    model.m_conv2 = loader.linear("encoder.conv2", a * 3, a, false);
    for (int i = 0; i < p.audioLayers; ++i)
        model.m_encoderBlocks.push_back(loader.block("encoder.blocks." + QByteArray::number(i) + '.', a, false));
    model.m_encoderNorm = loader.norm("encoder.ln_post");
    const int t = p.textState;
    model.m_decoderPosition = loader.take("decoder.positional_embedding");
    // Kept float16 when stored so. It serves both as the table widenRow looks tokens up in and as
    // the output projection for the logits.
    model.m_tokenEmbedding = loader.matrix("decoder.token_embedding.weight", p.vocabularySize, t, true);
    for (int i = 0; i < p.textLayers; ++i)
        model.m_decoderBlocks.push_back(loader.block("decoder.blocks." + QByteArray::number(i) + '.', t, true));
    model.m_decoderNorm = loader.norm("decoder.ln");

    // Sets OpenBLAS's thread count, used by every later sgemm and sgemv, to the ideal thread
    // count, at least 1.
    openblas_set_num_threads(std::max(1, QThread::idealThreadCount()));
    return model;
}

// Scratch buffers for encode, kept across calls so later windows reuse their allocations. encode
// is const yet writes them, so one model must not run two encodes at once.
struct WhisperModel::EncoderWork {
    std::vector<float> columns, first, second, x, h, q, k, v, mixed, hidden, scores;
};

// Every constructed model owns a fresh EncoderWork; a moved-from model's pointer is empty.
WhisperModel::WhisperModel() : m_work(std::make_unique<EncoderWork>()) {}
WhisperModel::~WhisperModel() = default;
WhisperModel::WhisperModel(WhisperModel&&) noexcept = default;
WhisperModel& WhisperModel::operator=(WhisperModel&&) noexcept = default;

std::vector<float> WhisperModel::encode(std::span<const float> mel) const
{
    const int mels = m_hyperparameters.melCount;
    const int frames = encoderFrames();
    const int context = m_hyperparameters.audioContext;
    const int d = m_hyperparameters.audioState;
    const int heads = m_hyperparameters.audioHeads;
    // The input is melCount rows of encoderFrames values each, mel-major, matching the in pointer
    // below.
    if (mel.size() != size_t(mels) * frames)
        throw std::invalid_argument("the encoder takes melCount × encoderFrames values");

    // Convolution 1 (kernel 3, padding 1): columns [mel × 3][frame].
    // The work buffers stay from one window to the next: fresh memory costs
    // more here than the arithmetic between the products.
    EncoderWork& work = *m_work;
    std::vector<float>& columns = work.columns;
    columns.resize(size_t(mels) * 3 * frames);
    // This builds the convolution input as columns. Row c·3 + k holds channel c shifted by k − 1
    // frames, with zero past either edge; for f = 0 and k = 0 the source is −1, so the cell is 0.
    parallelFor(mels, 8, [&](qsizetype begin, qsizetype end) {
        for (qsizetype c = begin; c < end; ++c) {
            const float* in = mel.data() + c * frames;
            for (int k = 0; k < 3; ++k) {
                float* row = columns.data() + (c * 3 + k) * frames;
                for (int f = 0; f < frames; ++f) {
                    const int source = f + k - 1;
                    row[f] = source >= 0 && source < frames ? in[source] : 0.0f;
                }
            }
        }
    });
    std::vector<float>& first = work.first;
    first.resize(size_t(d) * frames);
    // first = W (state × melCount·3) times columns (melCount·3 × frames), so first is laid out as
    // [state][frame].
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, d, frames, mels * 3, 1.0f, m_conv1.weight.single.data(),
                mels * 3, columns.data(), frames, 0.0f, first.data(), frames);
    parallelFor(d, 8, [&](qsizetype begin, qsizetype end) {
        for (qsizetype o = begin; o < end; ++o) {
            float* row = first.data() + o * frames;
            for (int f = 0; f < frames; ++f)
                row[f] += m_conv1.bias[size_t(o)];
        }
    });
    gelu(first.data(), qsizetype(first.size()));

    // Convolution 2 (kernel 3, stride 2, padding 1).
    columns.resize(size_t(d) * 3 * context);
    parallelFor(d, 8, [&](qsizetype begin, qsizetype end) {
        for (qsizetype c = begin; c < end; ++c) {
            const float* in = first.data() + c * frames;
            for (int k = 0; k < 3; ++k) {
                float* row = columns.data() + (c * 3 + k) * context;
                for (int f = 0; f < context; ++f) {
                    // Stride 2: output position f reads input frames 2f − 1, 2f and 2f + 1, and
                    // for f = 0 the first of these is padding.
                    const int source = 2 * f + k - 1;
                    row[f] = source >= 0 && source < frames ? in[source] : 0.0f;
                }
            }
        }
    });
    std::vector<float>& second = work.second;
    second.resize(size_t(d) * context);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, d, context, d * 3, 1.0f, m_conv2.weight.single.data(), d * 3,
                columns.data(), context, 0.0f, second.data(), context);
    parallelFor(d, 8, [&](qsizetype begin, qsizetype end) {
        for (qsizetype o = begin; o < end; ++o) {
            float* row = second.data() + o * context;
            for (int f = 0; f < context; ++f)
                row[f] += m_conv2.bias[size_t(o)];
        }
    });
    gelu(second.data(), qsizetype(second.size()));

    // To [position][state], plus the positional embedding.
    const qsizetype cells = qsizetype(context) * d;
    std::vector<float>& x = work.x;
    x.resize(static_cast<size_t>(cells));
    // Transposes [state][position] into [position][state] while adding the embedding, with
    // positions split among the workers.
    parallelFor(context, 16, [&](qsizetype begin, qsizetype end) {
        for (qsizetype f = begin; f < end; ++f) {
            for (int o = 0; o < d; ++o)
                x[size_t(f) * d + o] = second[size_t(o) * context + f] + m_encoderPosition[size_t(f) * d + o];
        }
    });

    // Every per-position buffer holds context × state values. hidden holds four times that for the
    // MLP, and scores holds one context × context block that each head reuses.
    std::vector<float>&h = work.h, &q = work.q, &k = work.k, &v = work.v, &mixed = work.mixed;
    for (std::vector<float>* buffer : {&h, &q, &k, &v, &mixed})
        buffer->resize(static_cast<size_t>(cells));
    std::vector<float>& hidden = work.hidden;
    hidden.resize(size_t(cells) * 4);
    std::vector<float>& scores = work.scores;
    scores.resize(size_t(context) * context);
    // Pre-norm residual blocks: each sublayer reads a normalised copy in h and adds its output
    // back into x. h is reused for the projection output once q, k and v exist.
    for (const Block& block : m_encoderBlocks) {
        layerNorm(x.data(), context, d, block.attentionNorm, h.data());
        linear(h.data(), context, block.attention.query, q.data());
        linear(h.data(), context, block.attention.key, k.data());
        linear(h.data(), context, block.attention.value, v.data());
        // -1 means no causal mask, and false keeps only one head's scores at a time.
        attention(q.data(), k.data(), v.data(), context, context, d, heads, -1, scores.data(), mixed.data(), false);
        linear(mixed.data(), context, block.attention.out, h.data());
        addInPlace(x.data(), h.data(), cells);

        layerNorm(x.data(), context, d, block.mlpNorm, h.data());
        linear(h.data(), context, block.mlpIn, hidden.data());
        gelu(hidden.data(), qsizetype(hidden.size()));
        linear(hidden.data(), context, block.mlpOut, h.data());
        addInPlace(x.data(), h.data(), cells);
    }
    // h is a reference to work.h, so returning it copies the result and keeps the buffer for the
    // next call.
    layerNorm(x.data(), context, d, m_encoderNorm, h.data());
    return h;
}

// Computes each decoder layer's cross-attention keys and values from the encoder output once,
// since they do not depend on the tokens. It starts with one empty lane, and the model is held by
// reference, so it must outlive this state.
WhisperDecoderState::WhisperDecoderState(const WhisperModel& model, std::span<const float> encoded)
    : m_model(model)
{
    const WhisperHyperparameters& p = model.m_hyperparameters;
    // The same width check as load, repeated here because the constructor takes any model.
    if (p.audioState != p.textState)
        throw std::invalid_argument("the decoder attends to an encoder of its own width");
    const int context = p.audioContext;
    const int d = p.textState;
    if (encoded.size() != size_t(context) * d)
        throw std::invalid_argument("the decoder takes audioContext × audioState encoder values");
    for (const WhisperModel::Block& block : model.m_decoderBlocks) {
        std::vector<float> keys(size_t(context) * d), values(size_t(context) * d);
        decoderLinear(encoded.data(), context, block.cross.key, keys.data());
        decoderLinear(encoded.data(), context, block.cross.value, values.data());
        m_crossKeys.push_back(std::move(keys));
        m_crossValues.push_back(std::move(values));
    }
    m_lanes.push_back(newLane());
}

WhisperDecoderState::Lane WhisperDecoderState::newLane() const
{
    const WhisperHyperparameters& p = m_model.m_hyperparameters;
    Lane lane;
    for (size_t layer = 0; layer < m_model.m_decoderBlocks.size(); ++layer) {
        lane.keys.emplace_back(size_t(p.textContext) * size_t(p.textState));
        lane.values.emplace_back(size_t(p.textContext) * size_t(p.textState));
    }
    return lane;
}

void WhisperDecoderState::setLanes(int count)
{
    if (count < 1)
        throw std::invalid_argument("the decoder has at least one lane");
    // Shrinking drops the highest-numbered lanes and keeps the rest with their caches; growing
    // appends empty lanes.
    m_lanes.resize(std::min(m_lanes.size(), size_t(count)));
    while (int(m_lanes.size()) < count)
        m_lanes.push_back(newLane());
}

void WhisperDecoderState::resetLane(int lane)
{
    // Only the length is cleared; cache rows are overwritten as new tokens arrive. at() throws
    // out_of_range for a bad index.
    m_lanes.at(size_t(lane)).length = 0;
}

int WhisperDecoderState::capacity() const
{
    return m_model.m_hyperparameters.textContext;
}

void WhisperDecoderState::feed(std::span<const int> tokens, std::span<float> logits)
{
    // Feeds every token to lane 0 and asks for logits only for the last one. An empty token list
    // passes this check and then throws in feedLanes.
    if (logits.size() != size_t(m_model.m_hyperparameters.vocabularySize))
        throw std::invalid_argument("logits take the vocabulary size of values");
    const std::vector<int> lanes(tokens.size(), 0);
    std::vector<std::span<float>> outputs(tokens.size());
    if (!outputs.empty())
        outputs.back() = logits;
    feedLanes(lanes, tokens, outputs);
}

void WhisperDecoderState::feedLanes(std::span<const int> rowLanes, std::span<const int> tokens,
                                    std::span<const std::span<float>> logits)
{
    const WhisperHyperparameters& p = m_model.m_hyperparameters;
    const int n = int(tokens.size());
    const int d = p.textState;
    const int heads = p.textHeads;
    const int context = p.audioContext;
    // logits may be empty, meaning no logits at all. Otherwise it holds one span per row, and an
    // empty span means that row wants none.
    if (rowLanes.size() != tokens.size() || (!logits.empty() && logits.size() != tokens.size()))
        throw std::invalid_argument("one lane and one logits span per token");
    if (n == 0)
        throw std::out_of_range("no token to feed");
    // Each row's place in its lane.
    std::vector<int> positions(static_cast<size_t>(n));
    std::vector<int> added(m_lanes.size(), 0);
    // All checks run before anything changes, so a rejected call leaves every lane as it was.
    for (int r = 0; r < n; ++r) {
        const int lane = rowLanes[size_t(r)];
        if (lane < 0 || lane >= lanes())
            throw std::out_of_range("no such lane");
        // Example: lanes 0, 1, 0 fail at the third row, because lane 0 already has a row and the
        // row before belongs to lane 1.
        if (r > 0 && rowLanes[size_t(r - 1)] != lane && added[size_t(lane)] > 0)
            throw std::invalid_argument("the rows of a lane follow one another");
        // A row's position is its lane's length plus the earlier rows of that lane in this call: a
        // lane of length 5 fed 3 rows places them at 5, 6 and 7.
        positions[size_t(r)] = m_lanes[size_t(lane)].length + added[size_t(lane)]++;
        if (positions[size_t(r)] >= capacity())
            throw std::out_of_range("the decoder's text context is full");
        const int token = tokens[size_t(r)];
        if (token < 0 || token >= p.vocabularySize)
            throw std::out_of_range("a token outside the vocabulary");
        if (!logits.empty() && !logits[size_t(r)].empty() && logits[size_t(r)].size() != size_t(p.vocabularySize))
            throw std::invalid_argument("logits take the vocabulary size of values");
    }
    // Runs of consecutive rows of one lane: each attends to its own tokens.
    struct Run {
        int lane, first, count;
    };
    std::vector<Run> runs;
    // Since each lane's rows are consecutive, each run covers all of that lane's rows in this
    // call.
    for (int r = 0; r < n; ++r) {
        if (runs.empty() || runs.back().lane != rowLanes[size_t(r)])
            runs.push_back({rowLanes[size_t(r)], r, 0});
        ++runs.back().count;
    }

    const qsizetype cells = qsizetype(n) * d;
    std::vector<float> x(static_cast<size_t>(cells));
    for (int i = 0; i < n; ++i) {
        float* row = x.data() + qsizetype(i) * d;
        // Each row starts as its token's embedding row, widened to float32, plus the positional
        // embedding for its place in the lane.
        m_model.m_tokenEmbedding.widenRow(tokens[size_t(i)], row);
        const float* position = m_model.m_decoderPosition.data() + qsizetype(positions[size_t(i)]) * d;
        for (int j = 0; j < d; ++j)
            row[j] += position[j];
    }
    std::vector<float> h(static_cast<size_t>(cells)), q(static_cast<size_t>(cells)), mixed(static_cast<size_t>(cells)),
        k(static_cast<size_t>(cells)), v(static_cast<size_t>(cells)), hidden(size_t(cells) * 4);
    // scores must fit the cross-attention, heads × n × audioContext, and each run's
    // self-attention, heads × count × (length + count). Its row length is therefore the larger of
    // audioContext and the longest lane after this call.
    int longest = context;
    for (const Run& run : runs)
        longest = std::max(longest, m_lanes[size_t(run.lane)].length + run.count);
    std::vector<float> scores(size_t(heads) * n * longest);
    for (size_t layer = 0; layer < m_model.m_decoderBlocks.size(); ++layer) {
        const WhisperModel::Block& block = m_model.m_decoderBlocks[layer];
        layerNorm(x.data(), n, d, block.attentionNorm, h.data());
        decoderLinear(h.data(), n, block.attention.query, q.data());
        decoderLinear(h.data(), n, block.attention.key, k.data());
        decoderLinear(h.data(), n, block.attention.value, v.data());
        // Each run writes its keys and values into its lane's cache after the stored ones, then
        // attends with causalOffset set to the old length: with length 5 and a run of 3, its
        // queries see 6, 7 and 8 keys.
        for (const Run& run : runs) {
            Lane& lane = m_lanes[size_t(run.lane)];
            float* keys = lane.keys[layer].data();
            float* values = lane.values[layer].data();
            const qsizetype from = qsizetype(run.first) * d;
            std::copy_n(k.data() + from, qsizetype(run.count) * d, keys + qsizetype(lane.length) * d);
            std::copy_n(v.data() + from, qsizetype(run.count) * d, values + qsizetype(lane.length) * d);
            decoderAttention(q.data() + from, keys, values, run.count, lane.length + run.count, d, heads, lane.length,
                             scores.data(), mixed.data() + from);
        }
        // The runs' outputs fill disjoint rows of mixed, so one product covers every row.
        decoderLinear(mixed.data(), n, block.attention.out, h.data());
        addInPlace(x.data(), h.data(), cells);

        layerNorm(x.data(), n, d, block.crossNorm, h.data());
        decoderLinear(h.data(), n, block.cross.query, q.data());
        // Every row attends to all encoder positions; the weights stay in scores laid out as head,
        // row, position.
        decoderAttention(q.data(), m_crossKeys[layer].data(), m_crossValues[layer].data(), n, context, d, heads, -1,
                         scores.data(), mixed.data());
        // For each row and layer, the observer gets the cross-attention weights of all heads,
        // heads × audioContext values, along with the row's position in its lane.
        if (m_observer) {
            std::vector<float> weights(size_t(heads) * context);
            for (int i = 0; i < n; ++i) {
                for (int head = 0; head < heads; ++head) {
                    const float* row = scores.data() + (qsizetype(head) * n + i) * context;
                    std::copy(row, row + context, weights.begin() + qsizetype(head) * context);
                }
                m_observer(positions[size_t(i)], int(layer), weights);
            }
        }
        decoderLinear(mixed.data(), n, block.cross.out, h.data());
        addInPlace(x.data(), h.data(), cells);

        layerNorm(x.data(), n, d, block.mlpNorm, h.data());
        decoderLinear(h.data(), n, block.mlpIn, hidden.data());
        gelu(hidden.data(), qsizetype(hidden.size()));
        decoderLinear(hidden.data(), n, block.mlpOut, h.data());
        addInPlace(x.data(), h.data(), cells);
    }
    // Lane lengths grow only after every layer, because each layer's self-attention uses the old
    // length as its write offset and its mask.
    for (const Run& run : runs)
        m_lanes[size_t(run.lane)].length += run.count;

    // The logits of the rows that want them, against the token embedding in
    // one product.
    std::vector<int> wanted;
    for (int r = 0; r < n && !logits.empty(); ++r) {
        if (!logits[size_t(r)].empty())
            wanted.push_back(r);
    }
    if (wanted.empty())
        return;
    // Only the wanted rows pass through the final norm and the product with the token embedding,
    // which yields vocabularySize logits per row.
    const int m = int(wanted.size());
    std::vector<float> last(size_t(m) * d);
    for (int i = 0; i < m; ++i)
        layerNorm(x.data() + qsizetype(wanted[size_t(i)]) * d, 1, d, m_model.m_decoderNorm, last.data() + qsizetype(i) * d);
    // A single row writes straight into its span; several rows share one m × vocabularySize
    // product and are then copied out.
    if (m == 1) {
        whisperProduct(last.data(), 1, m_model.m_tokenEmbedding, {}, logits[size_t(wanted[0])].data(), p.vocabularySize);
        return;
    }
    std::vector<float> all(size_t(m) * size_t(p.vocabularySize));
    whisperProduct(last.data(), m, m_model.m_tokenEmbedding, {}, all.data(), p.vocabularySize);
    for (int i = 0; i < m; ++i)
        std::copy_n(all.data() + qsizetype(i) * p.vocabularySize, p.vocabularySize, logits[size_t(wanted[size_t(i)])].data());
}

} // namespace kavro
