#pragma once

// Decoding the speech model's tokens, window by window, into timed segments.
//
// Each 30 s window (3,000 mel frames from its seek) is decoded from the start
// of transcript alone: timestamps on, English only, so no language, task or
// "no timestamps" token. At most `sampleLength` tokens are sampled; at
// temperature 0 the most probable one (greedy), above it one of the `topK`
// most probable at that temperature, drawn from one generator seeded per run.
//
// Per sampled token the logits are filtered: non-finite logits are the
// lowest probability; the special tokens between the end of text and the
// first timestamp (start of transcript, the languages, translate, transcribe,
// start of LM, previous, no speech, no timestamps) are never sampled; and the timestamp rules hold: the first token is a timestamp,
// timestamps pair up (after a pair comes text or the end, after a closing one
// another timestamp or the end), never decrease (and a segment never has zero
// length), and a timestamp is forced when the timestamps' summed probability
// exceeds the most probable text token's. Nothing else is suppressed.
//
// Fallback: a window is decoded at `temperature`, then again up to
// `temperatureFallbackCount` times with the temperature raised by
// `temperatureIncrementOnFallback`, while the text's compression ratio exceeds
// its threshold, the average log-probability is below its threshold or the
// first sampled token's log-probability is below its threshold. The first
// attempt that passes is kept, the last one when all fail. The attempts after
// the first are decoded together, as candidates of one batch (each with its
// own generator, seeded in order from the run's), so each step reads the
// model once for all of them; a candidate stops being decoded once an
// earlier one has passed. A window whose no-speech probability exceeds
// its threshold while the average log-probability is below its threshold
// never falls back and yields no segment.
//
// Segments come from consecutive timestamp pairs. The seek then moves to the
// last complete segment's end, or past the whole window when it ends on a
// single timestamp (or has no pair). A segment that starts within the last
// `windowClipTime` seconds of a window that does not reach the end of the
// input is dropped, with those after it, and decoded again from its start in
// the next window. The seek always moves forward, so decoding ends.
//
// The stop check is polled before every token (every step of candidates
// decoded together) and between windows; a stop throws CancellationError.

#include "base/CancellationToken.h"
#include "transcription/LocalSpeechEngine.h"
#include "transcription/WhisperTokenizer.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

namespace kavro {

class WhisperDecoderState;
class WhisperMel;
class WhisperModel;
class WhisperSamples;

// Where the logits come from: the model, or a script in tests.
class WhisperLogitSource {
public:
    virtual ~WhisperLogitSource() = default;
    // The next calls concern the window of features from mel frame `seek` on.
    virtual void beginWindow(qint64 seek) = 0;
    // The logits after `tokens` (the whole sequence, from the start of
    // transcript), one per vocabulary id, into `logits`.
    virtual void logits(std::span<const int> tokens, std::span<float> logits) = 0;
    // The logits after each of several sequences (the candidates of a
    // sampled fallback), `logits[i]` for `sequences[i]`; between calls each
    // sequence grows by one token. By default one after another; the model
    // decodes them together, reading each weight once for all of them.
    virtual void batchLogits(std::span<const std::span<const int>> sequences, std::span<const std::span<float>> logits);
};

struct WhisperToken {
    int id = 0;
    double probability = 0;
    bool operator==(const WhisperToken&) const = default;
};

// Seconds of the input; `tokens` include the segment's timestamp tokens.
struct WhisperSegment {
    double start = 0;
    double end = 0;
    QList<WhisperToken> tokens;
};

// One decoding of one window.
struct WhisperAttempt {
    double temperature = 0;
    QList<WhisperToken> tokens; // sampled, without the end of text
    double averageLogProbability = 0;
    double firstTokenLogProbability = 0;
    double noSpeechProbability = 0;
    double compressionRatio = 0;
};

struct WhisperWindow {
    qint64 seek = 0;       // mel frames (100 per second)
    qint64 frameCount = 0; // of the input inside this window
    WhisperAttempt attempt; // the one kept
    QList<double> temperatures; // of the attempts made, in order
    bool noSpeech = false;
    QList<WhisperSegment> segments;
};

// UTF-8 bytes over their zlib-compressed length (0 for no bytes).
double whisperCompressionRatio(const QByteArray& text);

class WhisperDecoding {
public:
    static constexpr qint64 windowFrames = 3000;
    static constexpr double framesPerSecond = 100;
    static constexpr qint64 framesPerTimestamp = 2;
    static constexpr quint64 defaultSeed = 0;

    WhisperDecoding(const WhisperTokenizer& tokenizer, DecodingOptions options, quint64 seed = defaultSeed);

    // One attempt at `temperature` on the source's current window.
    WhisperAttempt decode(WhisperLogitSource& source, double temperature, const LocalSpeechEngine::StopCheck& stop);
    // The attempts of the current window as the fallback rules go: the kept
    // one, and the temperatures tried.
    WhisperAttempt decodeWithFallback(WhisperLogitSource& source, const LocalSpeechEngine::StopCheck& stop,
                                      QList<double>* temperatures = nullptr);
    // Every window of an input of `contentFrames` mel frames (without the
    // padding), in order. `windowDecoded` sees each window while the source
    // still holds it, before the next one begins.
    QList<WhisperWindow> transcribe(WhisperLogitSource& source, qint64 contentFrames,
                                    const LocalSpeechEngine::StopCheck& stop,
                                    const std::function<void(const WhisperWindow&)>& windowDecoded = {});

    bool isNoSpeech(const WhisperAttempt& attempt) const;
    bool needsFallback(const WhisperAttempt& attempt) const;
    // The filter applied before each token is sampled, after the tokens
    // `sampled` so far: refused tokens become −∞.
    void filter(std::span<float> logits, std::span<const int> sampled) const;

private:
    struct Candidate;
    // Takes the logits after the candidate's sequence and samples its next
    // token (or ends it).
    void advance(Candidate& candidate, std::span<float> logits) const;
    void finish(Candidate& candidate) const;
    int sample(std::span<const float> logits, double temperature, std::mt19937_64& random) const;
    // The fallback attempts at `temperatures`, decoded together.
    WhisperAttempt decodeTogether(WhisperLogitSource& source, const QList<double>& temperatures,
                                  const LocalSpeechEngine::StopCheck& stop, QList<double>* tried);

    const WhisperTokenizer& m_tokenizer;
    DecodingOptions m_options;
    std::mt19937_64 m_random;
};

// The model as a logit source over an input's samples: each window's features
// from `mel`, encoded once; the decoder continues its cache while the token
// sequence grows and starts over otherwise. Throws WhisperModelError when the
// model's audio context is not 30 s of features.
class WhisperModelLogits : public WhisperLogitSource {
public:
    WhisperModelLogits(const WhisperModel& model, const WhisperMel& mel, WhisperSamples& samples, float maximum,
                       CancellationToken cancellation = {});
    ~WhisperModelLogits() override;
    void beginWindow(qint64 seek) override;
    void logits(std::span<const int> tokens, std::span<float> logits) override;
    void batchLogits(std::span<const std::span<const int>> sequences, std::span<const std::span<float>> logits) override;
    // Handed to each window's decoder: the cross-attention weights of every
    // token fed (attempts that start over feed their tokens again).
    void setCrossAttentionObserver(std::function<void(int position, int layer, std::span<const float> weights)> observer);
    // Tokens fed to the decoder so far, on every lane (a sequence that does
    // not continue one fed before is fed from its start again).
    qint64 fedTokens() const { return m_fedTokens; }

private:
    const WhisperModel& m_model;
    const WhisperMel& m_mel;
    WhisperSamples& m_samples;
    float m_maximum;
    CancellationToken m_cancellation;
    std::unique_ptr<WhisperDecoderState> m_decoder;
    std::vector<float> m_encoded;
    std::vector<int> m_fed;
    // The candidates decoded together: each one's tokens fed so far.
    std::vector<std::vector<int>> m_laneFed;
    qint64 m_fedTokens = 0;
    std::function<void(int, int, std::span<const float>)> m_observer;
};

} // namespace kavro
