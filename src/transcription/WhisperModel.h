#pragma once

// The speech model's transformer: the weights of a model file, the audio
// encoder and the text decoder.
//
// The encoder's weights are float32 even when the file holds float16: its
// products have 1,500 rows each, OpenBLAS multiplies them, and it has no
// half-precision product. The decoder's weights and the token embedding stay
// as the file holds them (half precision for the published files): each
// decoded token reads all of them, so their size is what a token costs; they
// are widened inside the products (WhisperProducts).
//
// Layouts are row-major. A linear layer's weight is [out][in] and applies as
// x · Wᵀ + b. Activations are [position][state].
//
// The encoder and a `WhisperDecoderState` may run on any one thread at a time;
// the loaded weights are read-only and may be shared.

#include "base/Error.h"
#include "transcription/WhisperModelFile.h"
#include "transcription/WhisperProducts.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <functional>
#include <memory>
#include <span>
#include <vector>

class QIODevice;

namespace kavro {

class WhisperModelError : public Error {
public:
    enum class Kind {
        missingTensor,
        unexpectedTensor,  // a name the model family does not have
        wrongShape,        // dimensions other than the hyperparameters imply
        nonFiniteWeight,
        unsupportedContext, // an audio context other than 30 s of features
    };
    WhisperModelError(Kind kind, QString detail);
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// The dimensions a model file's tensors must have, innermost first, by name in
// the model family's order.
struct WhisperTensorShape {
    QByteArray name;
    QList<qint64> dimensions; // innermost first
};
QList<WhisperTensorShape> whisperTensorShapes(const WhisperHyperparameters& hyperparameters);

class WhisperModel {
public:
    struct Linear {
        WhisperMatrix weight;    // [out][in]; float32 in the encoder
        std::vector<float> bias; // empty: no bias
        int in = 0;
        int out = 0;
    };
    struct Norm {
        std::vector<float> weight;
        std::vector<float> bias;
    };
    struct Attention {
        Linear query, key, value, out; // key has no bias
    };
    struct Block {
        Norm attentionNorm;
        Attention attention;
        Norm crossNorm;         // decoder only
        Attention cross;        // decoder only
        Norm mlpNorm;
        Linear mlpIn, mlpOut;
    };

    static constexpr float normEpsilon = 1e-5f;

    // Reads and checks every tensor: the encoder's float16 is converted once
    // here, the decoder's is kept. Throws
    // WhisperModelFileError (the file) or WhisperModelError (the tensors).
    // Sets OpenBLAS's thread count to the machine's cores. Blocking.
    static WhisperModel load(const QString& path);
    // From a random-access device open for reading.
    static WhisperModel load(QIODevice& device);

    const WhisperHyperparameters& hyperparameters() const { return m_hyperparameters; }
    const QVector<float>& filters() const { return m_filters; }
    const QList<QByteArray>& vocabulary() const { return m_vocabulary; }

    // Mel frames the encoder takes: twice the audio context.
    int encoderFrames() const { return 2 * m_hyperparameters.audioContext; }

    // `mel`: melCount rows of encoderFrames() values. Returns audioContext ×
    // audioState values.
    std::vector<float> encode(std::span<const float> mel) const;

    // [vocabulary][textState]
    const WhisperMatrix& tokenEmbedding() const { return m_tokenEmbedding; }

    WhisperModel();
    ~WhisperModel();
    WhisperModel(WhisperModel&&) noexcept;
    WhisperModel& operator=(WhisperModel&&) noexcept;

private:
    friend class WhisperDecoderState;
    struct EncoderWork;
    // Kept between calls of `encode`, which is why it runs on one thread at a time.
    std::unique_ptr<EncoderWork> m_work;

    WhisperHyperparameters m_hyperparameters;
    QVector<float> m_filters;
    QList<QByteArray> m_vocabulary;

    Linear m_conv1, m_conv2; // weights [out][in × 3], as im2col multiplies them
    std::vector<float> m_encoderPosition;
    std::vector<Block> m_encoderBlocks;
    Norm m_encoderNorm;

    WhisperMatrix m_tokenEmbedding; // [vocabulary][textState]
    std::vector<float> m_decoderPosition;
    std::vector<Block> m_decoderBlocks;
    Norm m_decoderNorm;
};

// One window's decoding state: the cross-attention keys and values of the
// window's encoder output (computed once) and the self-attention cache of
// the tokens fed so far.
class WhisperDecoderState {
public:
    // Called per fed token and decoder layer with the cross-attention weights
    // of every head (heads × audioContext values, head by head).
    using CrossAttentionObserver = std::function<void(int position, int layer, std::span<const float> weights)>;

    // `encoded`: the window's encoder output (audioContext × audioState).
    WhisperDecoderState(const WhisperModel& model, std::span<const float> encoded);

    // Forgets the fed tokens; the window stays.
    void reset() { m_lanes[0].length = 0; }
    int length() const { return m_lanes[0].length; }
    int capacity() const;

    // Feeds `tokens` after those fed so far and writes the logits of the last
    // one (the vocabulary size of values) into `logits`. Throws
    // std::out_of_range beyond the text context or for an id outside the
    // vocabulary.
    void feed(std::span<const int> tokens, std::span<float> logits);

    // Sequences decoded together over the same window ("lanes"), each with
    // its own tokens. Lane 0 is the one `feed` continues. `setLanes` makes
    // `count` lanes (the first ones kept as they are).
    int lanes() const { return int(m_lanes.size()); }
    void setLanes(int count);
    void resetLane(int lane);
    int laneLength(int lane) const { return m_lanes.at(size_t(lane)).length; }
    // Feeds token r to lane lanes[r], all in one pass, so each weight is read
    // once for all of them; the rows of one lane follow one another in order.
    // `logits` is empty or holds a span per row (an empty span: no logits
    // for that row). Throws like `feed`, and std::out_of_range for an
    // unknown lane.
    void feedLanes(std::span<const int> lanes, std::span<const int> tokens, std::span<const std::span<float>> logits);

    void setCrossAttentionObserver(CrossAttentionObserver observer) { m_observer = std::move(observer); }

private:
    struct Lane {
        int length = 0;
        // Per layer: [textContext][state] keys and values of the fed tokens.
        std::vector<std::vector<float>> keys, values;
    };
    Lane newLane() const;

    const WhisperModel& m_model;
    // Per layer: [audioContext][state] keys and values over the window.
    std::vector<std::vector<float>> m_crossKeys, m_crossValues;
    std::vector<Lane> m_lanes;
    CrossAttentionObserver m_observer;
};

} // namespace kavro
