#include "transcription/WhisperDecoding.h"

#include "base/CancellationToken.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kavro {

namespace {

using Tok = WhisperTokenizer;
constexpr float lowest = -std::numeric_limits<float>::infinity();

void checkStop(const LocalSpeechEngine::StopCheck& stop)
{
    if (stop && stop())
        throw CancellationError();
}

// log Σ exp over the values (−∞ for none or all −∞).
double logSumExp(std::span<const float> values)
{
    float top = lowest;
    for (float v : values)
        top = std::max(top, v);
    if (top == lowest)
        return -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (float v : values)
        sum += std::exp(double(v) - top);
    return top + std::log(sum);
}

} // namespace

double whisperCompressionRatio(const QByteArray& text)
{
    if (text.isEmpty())
        return 0;
    // qCompress prefixes the zlib stream with the uncompressed length.
    const qsizetype compressed = qCompress(text).size() - 4;
    return double(text.size()) / double(compressed);
}

WhisperDecoding::WhisperDecoding(const WhisperTokenizer& tokenizer, DecodingOptions options, quint64 seed)
    : m_tokenizer(tokenizer), m_options(std::move(options)), m_random(seed)
{
}

void WhisperDecoding::filter(std::span<float> logits, std::span<const int> sampled) const
{
    for (float& v : logits) {
        if (!std::isfinite(v))
            v = lowest;
    }
    const auto suppress = [&](int from, int to) {
        std::fill(logits.begin() + from, logits.begin() + std::max(from, to), lowest);
    };
    // Every special token between the end of text and the timestamps: the
    // start of transcript, the languages, the tasks, start of LM, previous,
    // no speech and no timestamps. A language token taken as text would count
    // in the measures and the token budget and then vanish from the text.
    suppress(Tok::startOfTranscript, Tok::timestampBegin);
    const int count = int(sampled.size());
    const bool lastWasTimestamp = count >= 1 && Tok::isTimestamp(sampled[count - 1]);
    const bool penultimateWasTimestamp = count < 2 || Tok::isTimestamp(sampled[count - 2]);
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp)
            suppress(Tok::timestampBegin, Tok::vocabularySize); // after a pair: text or the end
        else
            suppress(0, Tok::endOfText); // after a closing timestamp: no text
    }
    int lastTimestamp = -1;
    for (int id : sampled) {
        if (Tok::isTimestamp(id))
            lastTimestamp = id;
    }
    if (lastTimestamp >= 0) {
        // Never decreasing; after text strictly increasing, so no segment is empty.
        const int first = (lastWasTimestamp && !penultimateWasTimestamp) ? lastTimestamp : lastTimestamp + 1;
        suppress(Tok::timestampBegin, std::min(first, Tok::vocabularySize));
    }
    if (count == 0)
        suppress(0, Tok::timestampBegin);

    const double timestamps = logSumExp(logits.subspan(Tok::timestampBegin));
    float bestText = lowest;
    for (int id = 0; id < Tok::timestampBegin; ++id)
        bestText = std::max(bestText, logits[id]);
    if (timestamps > double(bestText))
        suppress(0, Tok::timestampBegin);
}

int WhisperDecoding::sample(std::span<const float> logits, double temperature)
{
    if (temperature <= 0) {
        return int(std::max_element(logits.begin(), logits.end()) - logits.begin());
    }
    const int k = std::max(1, m_options.topK);
    std::vector<int> best;
    best.reserve(size_t(k) + 1);
    for (int id = 0; id < int(logits.size()); ++id) {
        if (logits[id] == lowest)
            continue;
        // Kept ordered, most probable first (the lower id on a tie).
        auto at = std::find_if(best.begin(), best.end(), [&](int other) { return logits[id] > logits[other]; });
        if (at - best.begin() < k) {
            best.insert(at, id);
            if (int(best.size()) > k)
                best.pop_back();
        }
    }
    std::vector<double> weights;
    for (int id : best)
        weights.push_back(std::exp((double(logits[id]) - logits[best.front()]) / temperature));
    const double sum = std::accumulate(weights.begin(), weights.end(), 0.0);
    // 53 random bits: the same draw on every platform for one seed.
    double draw = double(m_random() >> 11) * 0x1.0p-53 * sum;
    for (size_t i = 0; i < best.size(); ++i) {
        if (draw < weights[i])
            return best[i];
        draw -= weights[i];
    }
    return best.back();
}

WhisperAttempt WhisperDecoding::decode(WhisperLogitSource& source, double temperature,
                                       const LocalSpeechEngine::StopCheck& stop)
{
    WhisperAttempt attempt;
    attempt.temperature = temperature;
    std::vector<int> sequence{Tok::startOfTranscript};
    std::vector<int> sampled;
    std::vector<float> logits(static_cast<size_t>(Tok::vocabularySize));
    std::vector<float> logProbabilities(logits.size());
    double sum = 0;
    const int limit = std::max(0, m_options.sampleLength);
    while (int(sampled.size()) < limit) {
        checkStop(stop);
        source.logits(sequence, logits);
        if (sampled.empty()) {
            // The no-speech probability: at the first position, before any filter.
            for (float& v : logits) {
                if (!std::isfinite(v))
                    v = lowest;
            }
            const double all = logSumExp(logits);
            attempt.noSpeechProbability =
                all > -std::numeric_limits<double>::infinity() ? std::exp(logits[Tok::noSpeech] - all) : 0.0;
        }
        filter(logits, sampled);
        const double all = logSumExp(logits);
        if (all == -std::numeric_limits<double>::infinity()) {
            // Nothing may follow: the attempt ends as improbable as can be.
            sum = -std::numeric_limits<double>::infinity();
            if (sampled.empty())
                attempt.firstTokenLogProbability = sum;
            break;
        }
        const int token = sample(logits, temperature);
        const double logProbability = double(logits[token]) - all;
        sum += logProbability;
        if (sampled.empty())
            attempt.firstTokenLogProbability = logProbability;
        if (token == Tok::endOfText)
            break;
        sampled.push_back(token);
        sequence.push_back(token);
        attempt.tokens.append({token, std::exp(logProbability)});
    }
    attempt.averageLogProbability = sum / double(sampled.size() + 1);
    attempt.compressionRatio = whisperCompressionRatio(m_tokenizer.text(sampled).trimmed().toUtf8());
    return attempt;
}

bool WhisperDecoding::isNoSpeech(const WhisperAttempt& attempt) const
{
    return attempt.noSpeechProbability > m_options.noSpeechThreshold &&
           attempt.averageLogProbability < m_options.logProbThreshold;
}

bool WhisperDecoding::needsFallback(const WhisperAttempt& attempt) const
{
    if (isNoSpeech(attempt))
        return false;
    // Written so that a NaN measure counts as a failure.
    return attempt.compressionRatio > m_options.compressionRatioThreshold ||
           !(attempt.averageLogProbability >= m_options.logProbThreshold) ||
           !(attempt.firstTokenLogProbability >= m_options.firstTokenLogProbThreshold);
}

WhisperAttempt WhisperDecoding::decodeWithFallback(WhisperLogitSource& source,
                                                   const LocalSpeechEngine::StopCheck& stop,
                                                   QList<double>* temperatures)
{
    WhisperAttempt attempt;
    const int fallbacks = std::max(0, m_options.temperatureFallbackCount);
    for (int i = 0; i <= fallbacks; ++i) {
        const double temperature = m_options.temperature + i * m_options.temperatureIncrementOnFallback;
        if (temperatures)
            temperatures->append(temperature);
        attempt = decode(source, temperature, stop);
        if (!needsFallback(attempt))
            break;
    }
    return attempt;
}

QList<WhisperWindow> WhisperDecoding::transcribe(WhisperLogitSource& source, qint64 contentFrames,
                                                 const LocalSpeechEngine::StopCheck& stop,
                                                 const std::function<void(const WhisperWindow&)>& windowDecoded)
{
    QList<WhisperWindow> windows;
    qint64 seek = 0;
    while (seek < contentFrames) {
        checkStop(stop);
        WhisperWindow window;
        window.seek = seek;
        window.frameCount = std::min(windowFrames, contentFrames - seek);
        source.beginWindow(seek);
        window.attempt = decodeWithFallback(source, stop, &window.temperatures);
        const double offset = double(seek) / framesPerSecond;
        const double duration = double(window.frameCount) / framesPerSecond;
        qint64 next = seek + window.frameCount;

        if (isNoSpeech(window.attempt)) {
            window.noSpeech = true;
        } else {
            const QList<WhisperToken>& tokens = window.attempt.tokens;
            const qsizetype n = tokens.size();
            const auto timestampAt = [&](qsizetype i) { return Tok::isTimestamp(tokens[i].id); };
            const auto seconds = [&](const WhisperToken& t) { return Tok::timestampSeconds(t.id); };
            QList<qsizetype> slices;
            for (qsizetype i = 1; i < n; ++i) {
                if (timestampAt(i - 1) && timestampAt(i))
                    slices.append(i);
            }
            const bool singleEnding = n >= 2 && !timestampAt(n - 2) && timestampAt(n - 1);
            if (!slices.isEmpty()) {
                if (singleEnding)
                    slices.append(n);
                qsizetype last = 0;
                for (qsizetype end : slices) {
                    const QList<WhisperToken> part = tokens.mid(last, end - last);
                    window.segments.append({offset + seconds(part.front()), offset + seconds(part.back()), part});
                    last = end;
                }
                if (!singleEnding) {
                    const qint64 to = seek + (tokens[last - 1].id - Tok::timestampBegin) * framesPerTimestamp;
                    next = to > seek ? to : next;
                }
            } else if (n > 0) {
                double end = duration;
                for (qsizetype i = n - 1; i >= 0; --i) {
                    if (timestampAt(i)) {
                        if (tokens[i].id != Tok::timestampBegin)
                            end = seconds(tokens[i]);
                        break;
                    }
                }
                window.segments.append({offset, offset + end, tokens});
            }

            // A segment starting in the window's last moments is decoded again
            // with the audio after it, unless nothing follows the window.
            if (seek + window.frameCount < contentFrames) {
                for (qsizetype i = 0; i < window.segments.size(); ++i) {
                    const double start = window.segments[i].start - offset;
                    const qint64 to = seek + qint64(std::llround(start * framesPerSecond));
                    if (start >= duration - m_options.windowClipTime && to > seek) {
                        window.segments.resize(i);
                        next = to;
                        break;
                    }
                }
            }
        }
        if (windowDecoded)
            windowDecoded(window);
        windows.append(std::move(window));
        seek = next;
    }
    return windows;
}

WhisperModelLogits::WhisperModelLogits(const WhisperModel& model, const WhisperMel& mel, WhisperSamples& samples,
                                       float maximum, CancellationToken cancellation)
    : m_model(model), m_mel(mel), m_samples(samples), m_maximum(maximum), m_cancellation(std::move(cancellation))
{
    if (model.encoderFrames() != WhisperDecoding::windowFrames)
        throw WhisperModelError(WhisperModelError::Kind::unsupportedContext,
                                QStringLiteral("audio context %1").arg(model.hyperparameters().audioContext));
}

WhisperModelLogits::~WhisperModelLogits() = default;

void WhisperModelLogits::beginWindow(qint64 seek)
{
    const QVector<float> features = m_mel.window(m_samples, seek, m_maximum, m_cancellation);
    m_decoder.reset();
    m_encoded = m_model.encode(features);
    m_decoder = std::make_unique<WhisperDecoderState>(m_model, m_encoded);
    if (m_observer)
        m_decoder->setCrossAttentionObserver(m_observer);
    m_fed.clear();
}

void WhisperModelLogits::setCrossAttentionObserver(
    std::function<void(int position, int layer, std::span<const float> weights)> observer)
{
    m_observer = std::move(observer);
    if (m_decoder)
        m_decoder->setCrossAttentionObserver(m_observer);
}

void WhisperModelLogits::logits(std::span<const int> tokens, std::span<float> logits)
{
    if (!m_decoder)
        throw std::logic_error("logits before the first window");
    const bool continues = tokens.size() > m_fed.size() && std::equal(m_fed.begin(), m_fed.end(), tokens.begin());
    if (!continues) {
        m_decoder->reset();
        m_fed.clear();
    }
    m_decoder->feed(tokens.subspan(m_fed.size()), logits);
    m_fed.assign(tokens.begin(), tokens.end());
}

} // namespace kavro
