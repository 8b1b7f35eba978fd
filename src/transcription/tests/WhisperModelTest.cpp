// The transformer against a plain double-precision reference written here with
// loops, on generated tiny models loaded through the real reader; the decoder's
// cache against a full recomputation; float16 against float32; load errors.

#include "testing/WhisperTestModel.h"
#include "transcription/WhisperModel.h"
#include "transcription/WhisperModelFile.h"
#include "transcription/WhisperTokenizer.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <vector>

using namespace kavro;

namespace {

using Vec = std::vector<double>;

// A deliberately tiny model: 64 audio positions, 16 text positions, a width of 16 split into 4
// heads of 4, and two layers on each side. The fixed seed makes the weights the same on every run.
kavro::testing::WhisperTestModelSpec smallSpec()
{
    kavro::testing::WhisperTestModelSpec spec;
    spec.audioContext = 64;
    spec.textContext = 16;
    spec.audioState = spec.textState = 16;
    spec.audioHeads = spec.textHeads = 4;
    spec.audioLayers = spec.textLayers = 2;
    spec.seed = 7;
    return spec;
}

// The weights of a float32 file, straight from its bytes.
struct Weights {
    // Each tensor's values, converted to double and keyed by the tensor's name as written in the
    // file.
    std::map<QByteArray, Vec> tensors;
    WhisperHyperparameters p;

    // The reader supplies the offsets and element counts. Each element is then decoded as a
    // little-endian float32, 4 bytes apart from entry.offset, straight from the original bytes.
    explicit Weights(const QByteArray& bytes)
    {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        const WhisperModelFile file = WhisperModelFile::read(buffer);
        p = file.hyperparameters();
        for (const WhisperTensorEntry& entry : file.tensors()) {
            Vec values(size_t(entry.elementCount));
            for (qint64 i = 0; i < entry.elementCount; ++i)
                values[size_t(i)] = qFromLittleEndian<float>(bytes.constData() + entry.offset + 4 * i);
            tensors[entry.name] = values;
        }
    }
    // map::at throws std::out_of_range for a name the file lacks, so a misspelled tensor name
    // fails loudly.
    const Vec& operator[](const QByteArray& name) const { return tensors.at(name); }
};

// Computes y = x·Wᵀ + b with x as n rows of `in` values and the weight as `out` rows of `in`
// values. bias is false for the key projections, which have no bias tensor.
Vec linear(const Weights& w, const QByteArray& name, const Vec& x, int n, int in, int out, bool bias = true)
{
    const Vec& weight = w[name + ".weight"];
    Vec y(size_t(n) * out);
    for (int i = 0; i < n; ++i) {
        for (int o = 0; o < out; ++o) {
            double sum = bias ? w[name + ".bias"][o] : 0.0;
            for (int j = 0; j < in; ++j)
                sum += x[size_t(i) * in + j] * weight[size_t(o) * in + j];
            y[size_t(i) * out + o] = sum;
        }
    }
    return y;
}

// Uses the population variance, dividing by d, with an epsilon of 1e-5, then the per-column scale
// and shift from the named weight and bias.
Vec layerNorm(const Weights& w, const QByteArray& name, const Vec& x, int n, int d)
{
    Vec y(x.size());
    for (int i = 0; i < n; ++i) {
        double mean = 0, variance = 0;
        for (int j = 0; j < d; ++j)
            mean += x[size_t(i) * d + j] / d;
        for (int j = 0; j < d; ++j)
            variance += std::pow(x[size_t(i) * d + j] - mean, 2) / d;
        for (int j = 0; j < d; ++j)
            y[size_t(i) * d + j] = (x[size_t(i) * d + j] - mean) / std::sqrt(variance + 1e-5) *
                                       w[name + ".weight"][j] + w[name + ".bias"][j];
    }
    return y;
}

double gelu(double x)
{
    // The exact erf form of GELU, not the tanh approximation.
    return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
}

// Weights of the last query per head go to `lastWeights` when given.
Vec attention(const Vec& q, const Vec& k, const Vec& v, int nq, int nk, int d, int heads, bool causal,
              std::vector<Vec>* lastWeights = nullptr)
{
    // Head h owns columns h·dh to h·dh + dh − 1 of every row of q, k and v.
    const int dh = d / heads;
    Vec out(size_t(nq) * d, 0.0);
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < nq; ++i) {
            // With a causal mask, the queries are taken as the last nq of nk positions. For
            // example, with nq = nk = 6, query 2 sees keys 0, 1 and 2. Without the mask every
            // query sees all nk keys.
            const int visible = causal ? nk - nq + i + 1 : nk;
            Vec weights(static_cast<size_t>(visible));
            // Subtracting the largest score before exp keeps the softmax from overflowing without
            // changing its result.
            double top = -1e300;
            for (int j = 0; j < visible; ++j) {
                double dot = 0;
                for (int c = 0; c < dh; ++c)
                    dot += q[size_t(i) * d + h * dh + c] * k[size_t(j) * d + h * dh + c];
                weights[j] = dot / std::sqrt(double(dh));
                top = std::max(top, weights[j]);
            }
            double sum = 0;
            for (double& value : weights)
                sum += value = std::exp(value - top);
            for (double& value : weights)
                value /= sum;
            for (int j = 0; j < visible; ++j) {
                for (int c = 0; c < dh; ++c)
                    out[size_t(i) * d + h * dh + c] += weights[j] * v[size_t(j) * d + h * dh + c];
            }
            // Only the last query's normalised weights are kept, one vector per head, in head
            // order.
            if (lastWeights && i == nq - 1)
                lastWeights->push_back(weights);
        }
    }
    return out;
}

Vec mlp(const Weights& w, const QByteArray& prefix, const Vec& x, int n, int d)
{
    // A pre-norm feed-forward block: normalise, expand to 4·d, apply GELU, project back to d. The
    // caller adds the residual.
    Vec hidden = linear(w, prefix + "mlp.0", layerNorm(w, prefix + "mlp_ln", x, n, d), n, d, 4 * d);
    for (double& value : hidden)
        value = gelu(value);
    return linear(w, prefix + "mlp.2", hidden, n, 4 * d, d);
}

// Adds y into x element by element. y must be at least as long as x.
void add(Vec& x, const Vec& y)
{
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += y[i];
}

Vec referenceEncoder(const Weights& w, const std::vector<float>& mel)
{
    // The mel input is 80 rows of frames = 2·ctx values each, which is 128 for smallSpec. The
    // stride-2 convolution halves that to ctx.
    const int ctx = w.p.audioContext, frames = 2 * ctx, d = w.p.audioState, mels = 80;
    // A kernel-3 convolution with padding 1 and weights laid out [out][in][3], followed by GELU.
    const auto conv = [&](const QByteArray& name, const Vec& in, int channels, int inFrames, int stride,
                          int outFrames) {
        const Vec& weight = w[name + ".weight"];
        Vec out(size_t(d) * outFrames);
        for (int o = 0; o < d; ++o) {
            for (int t = 0; t < outFrames; ++t) {
                double sum = w[name + ".bias"][o];
                for (int c = 0; c < channels; ++c) {
                    for (int k = 0; k < 3; ++k) {
                        // For example, with stride 2 and t = 0 this reads input frames −1 (skipped
                        // as padding), 0 and 1.
                        const int s = stride * t + k - 1;
                        if (s >= 0 && s < inFrames)
                            sum += weight[(size_t(o) * channels + c) * 3 + k] * in[size_t(c) * inFrames + s];
                    }
                }
                out[size_t(o) * outFrames + t] = gelu(sum);
            }
        }
        return out;
    };
    const Vec first = conv("encoder.conv1", Vec(mel.begin(), mel.end()), mels, frames, 1, frames);
    const Vec second = conv("encoder.conv2", first, d, frames, 2, ctx);
    // Transposes the convolution output from channel-major to one row per position, adding the
    // positional embedding on the way.
    Vec x(size_t(ctx) * d);
    for (int t = 0; t < ctx; ++t) {
        for (int o = 0; o < d; ++o)
            x[size_t(t) * d + o] = second[size_t(o) * ctx + t] + w["encoder.positional_embedding"][size_t(t) * d + o];
    }
    for (int layer = 0; layer < w.p.audioLayers; ++layer) {
        const QByteArray prefix = "encoder.blocks." + QByteArray::number(layer) + '.';
        const Vec h = layerNorm(w, prefix + "attn_ln", x, ctx, d);
        const Vec q = linear(w, prefix + "attn.query", h, ctx, d, d);
        const Vec k = linear(w, prefix + "attn.key", h, ctx, d, d, false);
        const Vec v = linear(w, prefix + "attn.value", h, ctx, d, d);
        // A pre-norm residual self-attention without a causal mask, so every audio position sees
        // all the others.
        add(x, linear(w, prefix + "attn.out", attention(q, k, v, ctx, ctx, d, w.p.audioHeads, false), ctx, d, d));
        add(x, mlp(w, prefix, x, ctx, d));
    }
    return layerNorm(w, "encoder.ln_post", x, ctx, d);
}

// The logits after the whole token sequence, recomputed from nothing, and the
// last token's cross-attention weights per layer and head.
Vec referenceDecoder(const Weights& w, const Vec& encoded, const std::vector<int>& tokens,
                     std::vector<std::vector<Vec>>* crossWeights)
{
    // Every pass starts from the embeddings again, with no cache. This is what the cached decoder
    // is checked against.
    const int n = int(tokens.size()), d = w.p.textState, ctx = w.p.audioContext, heads = w.p.textHeads;
    Vec x(size_t(n) * d);
    // Each position i adds token tokens[i]'s embedding row to positional row i.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < d; ++j)
            x[size_t(i) * d + j] = w["decoder.token_embedding.weight"][size_t(tokens[i]) * d + j] +
                                   w["decoder.positional_embedding"][size_t(i) * d + j];
    }
    for (int layer = 0; layer < w.p.textLayers; ++layer) {
        const QByteArray prefix = "decoder.blocks." + QByteArray::number(layer) + '.';
        Vec h = layerNorm(w, prefix + "attn_ln", x, n, d);
        Vec q = linear(w, prefix + "attn.query", h, n, d, d);
        Vec k = linear(w, prefix + "attn.key", h, n, d, d, false);
        Vec v = linear(w, prefix + "attn.value", h, n, d, d);
        // Self-attention over the tokens is causal. Cross-attention below reads keys and values
        // computed from the encoder output's ctx rows.
        add(x, linear(w, prefix + "attn.out", attention(q, k, v, n, n, d, heads, true), n, d, d));
        h = layerNorm(w, prefix + "cross_attn_ln", x, n, d);
        q = linear(w, prefix + "cross_attn.query", h, n, d, d);
        k = linear(w, prefix + "cross_attn.key", encoded, ctx, d, d, false);
        v = linear(w, prefix + "cross_attn.value", encoded, ctx, d, d);
        std::vector<Vec> weights;
        // Only the last token's cross-attention weights are collected, one vector per head, and
        // they are appended per layer.
        add(x, linear(w, prefix + "cross_attn.out", attention(q, k, v, n, ctx, d, heads, false, &weights), n, d, d));
        if (crossWeights)
            crossWeights->push_back(weights);
        add(x, mlp(w, prefix, x, n, d));
    }
    // Only the last position is normalised and projected. Its logits are its dot products with
    // every row of the token embedding.
    const Vec last = layerNorm(w, "decoder.ln", Vec(x.end() - d, x.end()), 1, d);
    Vec logits(size_t(w.p.vocabularySize));
    for (int t = 0; t < w.p.vocabularySize; ++t) {
        double sum = 0;
        for (int j = 0; j < d; ++j)
            sum += last[j] * w["decoder.token_embedding.weight"][size_t(t) * d + j];
        logits[size_t(t)] = sum;
    }
    return logits;
}

// Largest difference relative to the reference's largest magnitude.
template<typename A, typename B>
double relativeError(const A& actual, const B& reference)
{
    // For example, a largest difference of 0.002 against a largest reference magnitude of 40 gives
    // 5e-5. The sizes come from the reference.
    double difference = 0, scale = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        difference = std::max(difference, std::abs(double(actual[i]) - double(reference[i])));
        scale = std::max(scale, std::abs(double(reference[i])));
    }
    return difference / scale;
}

std::vector<float> randomMel(int frames, unsigned seed)
{
    // Uniform values in [−1, 1] for 80 mel rows. The seed fixes them, so each test's input is
    // reproducible.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> mel(size_t(80) * frames);
    for (float& v : mel)
        v = value(random);
    return mel;
}

class WhisperModelTest : public ::testing::Test {
protected:
    // The QFile is closed when it goes out of scope at return, so the file is complete on disk
    // before the caller loads it.
    QString write(const QByteArray& bytes, const QString& name = QStringLiteral("model.bin"))
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QTemporaryDir dir;
};

// Six tokens: start, two timestamps around two text ids, then end of text. That stays within
// smallSpec's text context of 16.
const std::vector<int> tokenSequence{WhisperTokenizer::startOfTranscript, WhisperTokenizer::timestampBegin, 300, 1000,
                                     WhisperTokenizer::timestampBegin + 40, WhisperTokenizer::endOfText};

} // namespace

TEST_F(WhisperModelTest, encoderAndDecoderMatchTheDoubleReference)
{
    const QByteArray bytes = kavro::testing::whisperTestModelBytes(smallSpec());
    // The model is loaded through the real reader, while Weights decodes the same bytes
    // independently for the reference.
    const WhisperModel model = WhisperModel::load(write(bytes));
    const Weights weights(bytes);

    const std::vector<float> mel = randomMel(model.encoderFrames(), 3);
    const std::vector<float> encoded = model.encode(mel);
    const Vec expectedEncoded = referenceEncoder(weights, mel);
    ASSERT_EQ(encoded.size(), expectedEncoded.size());
    // The error is measured relative to the reference's largest magnitude, not element by element.
    EXPECT_LT(relativeError(encoded, expectedEncoded), 1e-4);

    // One step over the whole sequence, with the cross-attention handed out.
    WhisperDecoderState decoder(model, encoded);
    std::map<std::pair<int, int>, std::vector<float>> observed;
    // The observer is called per position and layer with every head's weights over the audio
    // context. The map keeps the last call for each pair.
    decoder.setCrossAttentionObserver([&](int position, int layer, std::span<const float> w) {
        observed[{position, layer}].assign(w.begin(), w.end());
    });
    std::vector<float> logits(static_cast<size_t>(WhisperTokenizer::vocabularySize));
    decoder.feed(tokenSequence, logits);
    std::vector<std::vector<Vec>> expectedCross;
    const Vec expectedLogits = referenceDecoder(weights, Vec(encoded.begin(), encoded.end()), tokenSequence,
                                                &expectedCross);
    EXPECT_LT(relativeError(logits, expectedLogits), 1e-4);

    const int last = int(tokenSequence.size()) - 1;
    const int context = smallSpec().audioContext;
    // One call per token per layer is expected: 6 × 2 = 12 entries.
    EXPECT_EQ(observed.size(), tokenSequence.size() * size_t(smallSpec().textLayers));
    for (int layer = 0; layer < smallSpec().textLayers; ++layer) {
        Vec expected;
        for (const Vec& head : expectedCross[size_t(layer)])
            expected.insert(expected.end(), head.begin(), head.end());
        // Only the last position is compared, against the reference's heads joined in order: 4
        // heads × 64 positions = 256 values.
        const std::vector<float>& actual = observed[{last, layer}];
        ASSERT_EQ(actual.size(), size_t(smallSpec().textHeads) * context);
        EXPECT_LT(relativeError(actual, expected), 1e-4) << layer;
    }
}

TEST_F(WhisperModelTest, cachedDecoderEqualsFullRecomputation)
{
    const WhisperModel model = WhisperModel::load(write(kavro::testing::whisperTestModelBytes(smallSpec())));
    const std::vector<float> encoded = model.encode(randomMel(model.encoderFrames(), 5));
    std::vector<float> full(static_cast<size_t>(WhisperTokenizer::vocabularySize)), stepped(full.size());

    WhisperDecoderState once(model, encoded);
    // The whole sequence in one call. The logits are those after its last token.
    once.feed(tokenSequence, full);

    // Token by token, and again after a reset with two pieces.
    WhisperDecoderState cached(model, encoded);
    // Each call overwrites stepped, so after the loop it holds the logits after the last token,
    // comparable with full.
    for (int token : tokenSequence)
        cached.feed(std::span<const int>(&token, 1), stepped);
    EXPECT_LT(relativeError(stepped, full), 1e-5);
    // reset clears the cache, so the split feed of 2 tokens and then 4 starts from an empty
    // sequence again.
    cached.reset();
    cached.feed(std::span(tokenSequence).first(2), stepped);
    cached.feed(std::span(tokenSequence).subspan(2), stepped);
    EXPECT_LT(relativeError(stepped, full), 1e-5);
    // length counts every token fed since the reset.
    EXPECT_EQ(cached.length(), int(tokenSequence.size()));

    // The text context bounds the sequence; ids outside the vocabulary are refused.
    const std::vector<int> tooMany(size_t(smallSpec().textContext) + 1, 1000);
    cached.reset();
    EXPECT_THROW(cached.feed(tooMany, stepped), std::out_of_range);
    // vocabularySize is the first id outside the vocabulary.
    const int outside = WhisperTokenizer::vocabularySize;
    EXPECT_THROW(cached.feed(std::span<const int>(&outside, 1), stepped), std::out_of_range);
}

TEST_F(WhisperModelTest, lanesDecodedTogetherGiveWhatEachGivesAlone)
{
    const WhisperModel model = WhisperModel::load(write(kavro::testing::whisperTestModelBytes(smallSpec())));
    const std::vector<float> encoded = model.encode(randomMel(model.encoderFrames(), 13));
    const size_t vocabulary = size_t(WhisperTokenizer::vocabularySize);
    const std::vector<std::vector<int>> sequences = {
        {WhisperTokenizer::startOfTranscript, WhisperTokenizer::timestampBegin, 300, 1000, 1001},
        {WhisperTokenizer::startOfTranscript, WhisperTokenizer::timestampBegin + 3, 301, 7, 8},
        {WhisperTokenizer::startOfTranscript, WhisperTokenizer::timestampBegin, 300, 999, WhisperTokenizer::endOfText},
    };
    // Alone: each sequence token by token on a state of its own.
    std::vector<std::vector<std::vector<float>>> alone(sequences.size());
    // Each sequence's logits after every step are recorded as the reference for the lanes below.
    for (size_t s = 0; s < sequences.size(); ++s) {
        WhisperDecoderState state(model, encoded);
        for (int token : sequences[s]) {
            std::vector<float> logits(vocabulary);
            state.feed(std::span<const int>(&token, 1), logits);
            alone[s].push_back(std::move(logits));
        }
    }
    // Together: lane 0 keeps a sequence of its own; lane 3 takes its first
    // two tokens as one prompt, then all three lanes go on step by step.
    WhisperDecoderState together(model, encoded);
    std::vector<float> own(vocabulary);
    // Lane 0 receives tokenSequence before setLanes. The end of the test checks that lane 0 is
    // left untouched.
    together.feed(tokenSequence, own);
    together.setLanes(4);
    EXPECT_EQ(together.lanes(), 4);
    std::vector<float> prompt(vocabulary);
    // Repeating lane 3 in consecutive rows feeds it two tokens in one call. The first row gets an
    // empty span and the second gets prompt, which must equal the logits after the second token
    // alone.
    together.feedLanes(std::vector<int>{3, 3}, std::span(sequences[2]).first(2),
                       std::vector<std::span<float>>{{}, prompt});
    EXPECT_LT(relativeError(prompt, alone[2][1]), 1e-5);
    // Lanes 1 and 2 take sequences 0 and 1 from step 0. Lane 3, already holding its two-token
    // prompt, joins from step 2. Lane n is compared with alone[n − 1] at the same step.
    for (size_t step = 0; step < sequences[0].size(); ++step) {
        std::vector<int> lanes{1, 2}, tokens{sequences[0][step], sequences[1][step]};
        if (step >= 2) {
            lanes.push_back(3);
            tokens.push_back(sequences[2][step]);
        }
        std::vector<std::vector<float>> logits(lanes.size(), std::vector<float>(vocabulary));
        together.feedLanes(lanes, tokens, std::vector<std::span<float>>(logits.begin(), logits.end()));
        for (size_t i = 0; i < lanes.size(); ++i)
            EXPECT_LT(relativeError(logits[i], alone[size_t(lanes[i] - 1)][step]), 1e-5) << step << ' ' << lanes[i];
    }
    // Lane 1 took one token at each of 5 steps. Lane 3 took 2 prompt tokens plus 3 steps, also 5.
    EXPECT_EQ(together.laneLength(1), 5);
    EXPECT_EQ(together.laneLength(3), 5);
    // Lane 0 was left as it was: it continues its own sequence.
    const int next = 1002;
    std::vector<float> continued(vocabulary), fresh(vocabulary);
    // Feeding without lanes continues lane 0. Its result must equal a fresh state fed all seven
    // tokens at once.
    together.feed(std::span<const int>(&next, 1), continued);
    std::vector<int> whole = tokenSequence;
    whole.push_back(next);
    WhisperDecoderState(model, encoded).feed(whole, fresh);
    EXPECT_LT(relativeError(continued, fresh), 1e-5);

    // Rows of one lane must follow one another; lanes must exist.
    EXPECT_THROW(together.feedLanes(std::vector<int>{1, 2, 1}, std::vector<int>{5, 5, 5}, {}), std::invalid_argument);
    EXPECT_THROW(together.feedLanes(std::vector<int>{4}, std::vector<int>{5}, {}), std::out_of_range);
}

TEST_F(WhisperModelTest, float16AndFloat32FilesOfTheSameWeightsAgree)
{
    kavro::testing::WhisperTestModelSpec spec = smallSpec();
    // With halfRepresentable set, the float32 and float16 files are expected to give bit-identical
    // results. Both comparisons below use exact equality, not a tolerance.
    spec.halfRepresentable = true;
    const WhisperModel single = WhisperModel::load(write(kavro::testing::whisperTestModelBytes(spec), "single.bin"));
    spec.float16 = true;
    const WhisperModel half = WhisperModel::load(write(kavro::testing::whisperTestModelBytes(spec), "half.bin"));

    const std::vector<float> mel = randomMel(single.encoderFrames(), 9);
    const std::vector<float> encoded = single.encode(mel);
    EXPECT_EQ(half.encode(mel), encoded);
    std::vector<float> a(static_cast<size_t>(WhisperTokenizer::vocabularySize)), b(a.size());
    WhisperDecoderState(single, encoded).feed(tokenSequence, a);
    WhisperDecoderState(half, encoded).feed(tokenSequence, b);
    EXPECT_EQ(a, b);
}

TEST_F(WhisperModelTest, aFileInThePublishedLayoutLoadsWithTheSameWeights)
{
    kavro::testing::WhisperTestModelSpec spec = smallSpec();
    spec.float16 = true;
    const WhisperModel plain = WhisperModel::load(write(kavro::testing::whisperTestModelBytes(spec), "plain.bin"));
    spec.publishedLayout = true;
    const QByteArray bytes = kavro::testing::whisperTestModelBytes(spec);

    // The layout as the family's converter writes it: the checkpoint's order,
    // [channels][1] convolution biases, float32 for those, the positional
    // embeddings and every 1-D tensor, float16 for the rest.
    QBuffer buffer;
    buffer.setData(bytes);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    const WhisperModelFile file = WhisperModelFile::read(buffer);
    QList<QByteArray> names;
    for (const WhisperTensorEntry& entry : file.tensors()) {
        names.append(entry.name);
        // Tensors that stay float32: every one-dimensional tensor, the positional embeddings, and
        // the encoder convolution biases. All other tensors are float16.
        const bool single = entry.dimensionCount == 1 || entry.name.endsWith("positional_embedding") ||
                            (entry.name.startsWith("encoder.conv") && entry.name.endsWith(".bias"));
        EXPECT_EQ(entry.type, single ? WhisperValueType::float32 : WhisperValueType::float16) << entry.name.constData();
        if (entry.name == "encoder.conv2.bias") {
            // conv2's bias is stored with two dimensions, 1 and then audioState, innermost first.
            EXPECT_EQ(entry.dimensionCount, 2);
            EXPECT_EQ(entry.dimensions[0], 1);
            EXPECT_EQ(entry.dimensions[1], spec.audioState);
        }
    }
    // indexOf gives each name's position in file order, or −1 if the name is absent.
    const auto at = [&](const char* name) { return names.indexOf(QByteArray(name)); };
    // These checks pin the checkpoint's order: a block's attn_ln follows its attention, the
    // cross_attn_ln comes before the MLP, and the next block's first tensor follows the last
    // block's mlp_ln.bias directly.
    EXPECT_LT(at("decoder.blocks.0.attn.out.bias"), at("decoder.blocks.0.attn_ln.weight"));
    EXPECT_LT(at("decoder.blocks.0.cross_attn_ln.bias"), at("decoder.blocks.0.mlp.0.weight"));
    EXPECT_EQ(at("decoder.blocks.0.mlp_ln.bias"), at("decoder.blocks.1.attn.query.weight") - 1);

    const WhisperModel published = WhisperModel::load(write(bytes, "published.bin"));
    const std::vector<float> mel = randomMel(plain.encoderFrames(), 11);
    const std::vector<float> encoded = plain.encode(mel);
    // The reordered, mixed-type file must load into weights giving exactly the same outputs as the
    // plain float16 file.
    EXPECT_EQ(published.encode(mel), encoded);
    std::vector<float> a(static_cast<size_t>(WhisperTokenizer::vocabularySize)), b(a.size());
    WhisperDecoderState(plain, encoded).feed(tokenSequence, a);
    WhisperDecoderState(published, encoded).feed(tokenSequence, b);
    EXPECT_EQ(a, b);
}

namespace {

// A model file's tensor records, to take apart and put together again.
struct Records {
    // Everything before the first tensor record: the magic, the hyperparameters, the filterbank
    // and the vocabulary.
    QByteArray head; // everything before the first tensor
    std::vector<std::pair<QByteArray, QByteArray>> tensors; // name, whole record

    // Cuts the bytes at tensor boundaries using the reader's offsets. Each header's size is
    // recomputed from its dimension count and name length.
    explicit Records(const QByteArray& bytes)
    {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        const WhisperModelFile file = WhisperModelFile::read(buffer);
        qint64 start = -1;
        for (const WhisperTensorEntry& entry : file.tensors()) {
            const qint64 header = 12 + 4 * entry.dimensionCount + entry.name.size();
            if (start < 0) {
                // The first record starts at its data offset minus its header size, and everything
                // before that is the head.
                start = entry.offset - header;
                head = bytes.left(start);
            }
            const qint64 end = entry.offset + entry.byteCount;
            // Each record runs from its header's start to the end of its data. The next record
            // starts right there, because data follow their header directly.
            tensors.emplace_back(entry.name, bytes.mid(start, end - start));
            start = end;
        }
    }
    // Returns the first record with this name for in-place editing. It throws std::out_of_range
    // when no record has the name.
    QByteArray& record(const QByteArray& name)
    {
        for (auto& [n, r] : tensors) {
            if (n == name)
                return r;
        }
        throw std::out_of_range(name.toStdString());
    }
    QByteArray bytes() const
    {
        // Puts the head and the records back together in their current order. The reader
        // recomputes every offset from the headers, so records may grow, shrink or move.
        QByteArray all = head;
        for (const auto& [name, record] : tensors)
            all += record;
        return all;
    }
};

} // namespace

TEST_F(WhisperModelTest, tensorsThatDoNotFitTheHyperparametersAreTypedErrors)
{
    using K = WhisperModelError::Kind;
    const QByteArray good = kavro::testing::whisperTestModelBytes(smallSpec());
    struct Case {
        const char* what;
        std::function<void(Records&)> damage;
        K kind;
    };
    // Each case edits a fresh copy of the good file and names the WhisperModelError kind that
    // loading must raise.
    const Case cases[] = {
        {"missing", [](Records& r) { std::erase_if(r.tensors, [](auto& t) { return t.first == "decoder.ln.bias"; }); },
         K::missingTensor},
        {"extra",
         [](Records& r) {
             // The new name has the same 15-byte length as the old one, so the header's name
             // length still matches after the replacement.
             QByteArray copy = r.record("decoder.ln.bias");
             copy.replace("decoder.ln.bias", "decoder.lx.bias");
             r.tensors.emplace_back("decoder.lx.bias", copy);
         },
         K::unexpectedTensor},
        {"renamed", [](Records& r) { r.record("decoder.ln.bias").replace("decoder.ln.bias", "decoder.lx.bias"); },
         K::missingTensor},
        // Audio layers, the fifth hyperparameter: refused by the count, at once.
        {"40,000 layers", [](Records& r) { qToLittleEndian(qint32(40000), r.head.data() + 4 + 4 * 4); },
         K::missingTensor},
        {"transposed",
         [](Records& r) {
             // mlp.0.weight is 64 × 16: swapping its dimensions keeps its size.
             QByteArray& record = r.record("encoder.blocks.1.mlp.0.weight");
             // The two dimensions sit right after the 12-byte fixed header, at bytes 12 and 16 of
             // the record.
             const qint32 inner = qFromLittleEndian<qint32>(record.constData() + 12);
             const qint32 outer = qFromLittleEndian<qint32>(record.constData() + 16);
             qToLittleEndian(outer, record.data() + 12);
             qToLittleEndian(inner, record.data() + 16);
         },
         K::wrongShape},
        {"one dimension less",
         [](Records& r) {
             // decoder.ln.weight as [16][1] instead of [16].
             QByteArray& record = r.record("decoder.ln.weight");
             // Sets the dimension count at the record's start to 2 and inserts a second dimension
             // of 1 after the first. The header grows by 4 bytes, while the element count stays
             // the same.
             qToLittleEndian(qint32(2), record.data());
             record.insert(16, QByteArray("\x01\x00\x00\x00", 4));
         },
         K::wrongShape},
        {"NaN",
         [](Records& r) {
             QByteArray& record = r.record("decoder.blocks.0.mlp.2.weight");
             // The record's last 4 bytes are its last float32 element.
             qToLittleEndian(std::nanf(""), record.data() + record.size() - 4);
         },
         K::nonFiniteWeight},
        {"infinity",
         [](Records& r) {
             QByteArray& record = r.record("encoder.conv1.bias");
             qToLittleEndian(-INFINITY, record.data() + record.size() - 4);
         },
         K::nonFiniteWeight},
    };
    // A fresh Records is built from the good bytes for each case, so damage never accumulates
    // across cases.
    for (const Case& c : cases) {
        Records records(good);
        c.damage(records);
        try {
            WhisperModel::load(write(records.bytes(), "damaged.bin"));
            ADD_FAILURE() << c.what << " loaded";
        } catch (const WhisperModelError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.what;
        }
    }

    // The family's converter writes the convolutions' biases as [16][1]: accepted.
    Records column(good);
    QByteArray& bias = column.record("encoder.conv2.bias");
    // After the insert, the dimensions are 16 and then 1. The swap below turns them into 1 and
    // then 16, the form published files use.
    qToLittleEndian(qint32(2), bias.data());
    bias.insert(16, QByteArray("\x01\x00\x00\x00", 4));
    // Dimensions are innermost first: 1, then 16.
    std::swap_ranges(bias.data() + 12, bias.data() + 16, bias.data() + 16);
    EXPECT_NO_THROW(WhisperModel::load(write(column.bytes(), "column.bin")));

    // The reader's own refusals pass through unchanged: data past the end.
    EXPECT_THROW(WhisperModel::load(write(good.left(good.size() - 3), "short.bin")), WhisperModelFileError);
    // A file that does not exist also surfaces as the reader's error type.
    EXPECT_THROW(WhisperModel::load(dir.filePath("absent.bin")), WhisperModelFileError);
}
