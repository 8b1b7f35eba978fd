/*
 * Turns audio windows into timestamped token segments with a Whisper-style model. transcribe walks
 * the content window by window, calls decodeWithFallback for each, and cuts the tokens into
 * segments and the next seek position. decodeWithFallback decodes at the configured temperature
 * and, if needsFallback rejects the result, decodes the higher temperatures side by side in
 * decodeTogether. Each step runs advance: filter applies the timestamp rules to the logits, sample
 * picks a token and the measures needsFallback judges are accumulated. WhisperModelLogits supplies
 * logits from the model and remembers what each decoder lane was fed, so a continued sequence
 * costs only its new token.
 */
#include "transcription/WhisperDecoding.h"

#include "base/CancellationToken.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModel.h"
#include "transcription/WhisperProducts.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kavro {

namespace {

using Tok = WhisperTokenizer;
// The mark of a suppressed token: sample skips it and logSumExp treats values that are all this as
// empty.
constexpr float lowest = -std::numeric_limits<float>::infinity();

void checkStop(const LocalSpeechEngine::StopCheck& stop)
{
    if (stop && stop())
        throw CancellationError();
}

// log Σ exp over the values (−∞ for none or all −∞).
double logSumExp(std::span<const float> values)
{
    // Subtracting the largest value before exp keeps exp from overflowing: 1000 and 1000 give 1000
    // + log 2 instead of infinity.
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
    // Repetitive text compresses well and scores high: 1000 bytes compressed to 100 give 10; empty
    // text answers 0.
    return double(text.size()) / double(compressed);
}

WhisperDecoding::WhisperDecoding(const WhisperTokenizer& tokenizer, DecodingOptions options, quint64 seed)
    : m_tokenizer(tokenizer), m_options(std::move(options)), m_random(seed)
{
}

void WhisperDecoding::filter(std::span<float> logits, std::span<const int> sampled) const
{
    // NaN and ±∞ become the suppressed mark, so the maxima and sums below stay finite or exactly
    // −∞.
    for (float& v : logits) {
        if (!std::isfinite(v))
            v = lowest;
    }
    const auto suppress = [&](int from, int to) {
        // The max makes the range empty when `to` lies before `from`.
        std::fill(logits.begin() + from, logits.begin() + std::max(from, to), lowest);
    };
    // Every special token between the end of text and the timestamps: the
    // start of transcript, the languages, the tasks, start of LM, previous,
    // no speech and no timestamps. A language token taken as text would count
    // in the measures and the token budget and then vanish from the text.
    suppress(Tok::startOfTranscript, Tok::timestampBegin);
    const int count = int(sampled.size());
    // With fewer than two tokens the penultimate counts as a timestamp, so a lone first timestamp
    // acts as a pair: after [ts] only text or the end may follow.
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
    // Removes text, end of text and specials, so the first token is always a timestamp.
    if (count == 0)
        suppress(0, Tok::timestampBegin);

    // When the summed probability of all timestamps beats the single most probable text token, a
    // timestamp is forced.
    const double timestamps = logSumExp(logits.subspan(Tok::timestampBegin));
    float bestText = lowest;
    for (int id = 0; id < Tok::timestampBegin; ++id)
        bestText = std::max(bestText, logits[id]);
    if (timestamps > double(bestText))
        suppress(0, Tok::timestampBegin);
}

void WhisperLogitSource::batchLogits(std::span<const std::span<const int>> sequences,
                                     std::span<const std::span<float>> out)
{
    for (size_t i = 0; i < sequences.size(); ++i)
        logits(sequences[i], out[i]);
}

// One attempt while it is decoded.
struct WhisperDecoding::Candidate {
    // A limit of 0 or less makes the candidate done before any step; finish then averages a sum of
    // 0 over 1.
    Candidate(double temperature, std::mt19937_64& generator, int tokenLimit) : random(generator), limit(tokenLimit)
    {
        attempt.temperature = temperature;
        done = limit <= 0;
    }
    WhisperAttempt attempt;
    // The generator belongs to the caller and must outlive the candidate.
    std::mt19937_64& random;
    int limit;
    // The sequence fed to the model starts with the start of transcript; `sampled` holds only the
    // tokens drawn after it.
    std::vector<int> sequence{Tok::startOfTranscript};
    std::vector<int> sampled;
    double sum = 0;
    bool done = false;
};

int WhisperDecoding::sample(std::span<const float> logits, double temperature, std::mt19937_64& random) const
{
    if (temperature <= 0) {
        // Temperature 0 or less is greedy: the first id of the highest logit.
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
        // An id that would land at position k or later is not among the k best and is skipped.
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
    double draw = double(random() >> 11) * 0x1.0p-53 * sum;
    for (size_t i = 0; i < best.size(); ++i) {
        if (draw < weights[i])
            return best[i];
        draw -= weights[i];
    }
    // Taken only when rounding leaves the draw at or above the last weight.
    return best.back();
}

void WhisperDecoding::advance(Candidate& c, std::span<float> logits) const
{
    WhisperAttempt& attempt = c.attempt;
    // Only at the first step, on the raw logits, the softmax probability of the no-speech token is
    // recorded.
    if (c.sampled.empty()) {
        // The no-speech probability: at the first position, before any filter.
        for (float& v : logits) {
            if (!std::isfinite(v))
                v = lowest;
        }
        const double all = logSumExp(logits);
        attempt.noSpeechProbability =
            all > -std::numeric_limits<double>::infinity() ? std::exp(logits[Tok::noSpeech] - all) : 0.0;
    }
    filter(logits, c.sampled);
    const double all = logSumExp(logits);
    // The filter suppressed every token, so no distribution exists.
    if (all == -std::numeric_limits<double>::infinity()) {
        // Nothing may follow: the attempt ends as improbable as can be.
        c.sum = -std::numeric_limits<double>::infinity();
        if (c.sampled.empty())
            attempt.firstTokenLogProbability = c.sum;
        c.done = true;
        return;
    }
    const int token = sample(logits, attempt.temperature, c.random);
    // The log-softmax of the chosen token over the filtered logits.
    const double logProbability = double(logits[token]) - all;
    c.sum += logProbability;
    if (c.sampled.empty())
        attempt.firstTokenLogProbability = logProbability;
    // The end of text counts in `sum` but is kept neither in `sampled` nor in the tokens; finish
    // adds one to the count for it.
    if (token == Tok::endOfText) {
        c.done = true;
        return;
    }
    c.sampled.push_back(token);
    c.sequence.push_back(token);
    attempt.tokens.append({token, std::exp(logProbability)});
    // The candidate stops without an end token once `limit` tokens were drawn.
    c.done = int(c.sampled.size()) >= c.limit;
}

void WhisperDecoding::finish(Candidate& c) const
{
    // Three tokens plus the end with a sum of −2 give −0.5; the divisor includes one even when the
    // limit, not an end token, ended the attempt.
    c.attempt.averageLogProbability = c.sum / double(c.sampled.size() + 1);
    c.attempt.compressionRatio = whisperCompressionRatio(m_tokenizer.text(c.sampled).trimmed().toUtf8());
}

WhisperAttempt WhisperDecoding::decode(WhisperLogitSource& source, double temperature,
                                       const LocalSpeechEngine::StopCheck& stop)
{
    // A negative sample length becomes 0, so the attempt ends without calling the source.
    Candidate c(temperature, m_random, std::max(0, m_options.sampleLength));
    std::vector<float> logits(static_cast<size_t>(Tok::vocabularySize));
    while (!c.done) {
        checkStop(stop);
        // The whole sequence is passed each step; the source decides what it still has to feed.
        source.logits(c.sequence, logits);
        advance(c, logits);
    }
    finish(c);
    return c.attempt;
}

WhisperAttempt WhisperDecoding::decodeTogether(WhisperLogitSource& source, const QList<double>& temperatures,
                                               const LocalSpeechEngine::StopCheck& stop, QList<double>* tried)
{
    const int count = int(temperatures.size());
    const int limit = std::max(0, m_options.sampleLength);
    // Each candidate draws from its own generator, seeded in order, so its
    // draws do not depend on how the others go.
    std::vector<std::mt19937_64> generators;
    // The vector is reserved before filling and never grows after, so the generators that
    // candidates refer to keep their addresses.
    generators.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        generators.emplace_back(m_random());
    std::vector<Candidate> candidates;
    candidates.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        candidates.emplace_back(temperatures[i], generators[size_t(i)], limit);
    std::vector<std::vector<float>> buffers(static_cast<size_t>(count),
                                            std::vector<float>(static_cast<size_t>(Tok::vocabularySize)));
    // A candidate passes once it has finished and needsFallback accepts it.
    const auto passed = [&](int i) {
        return candidates[size_t(i)].done && !needsFallback(candidates[size_t(i)].attempt);
    };

    // The candidate kept: the first that passes, once every one before it
    // has failed; the last when all fail.
    int kept = count - 1;
    for (;;) {
        // The first candidate still running or passed; every one before it finished and failed.
        int open = count; // the first candidate not finished with a failure
        for (int i = 0; i < count && open == count; ++i) {
            if (!candidates[size_t(i)].done || passed(i))
                open = i;
        }
        // Every candidate finished and failed: the last one stays kept.
        if (open == count)
            break;
        // All before it failed and it passed, so it is the answer even while later ones still run.
        if (candidates[size_t(open)].done) {
            kept = open;
            break;
        }
        // Candidates after one that finished and passed are never kept.
        int last = count;
        // The first later candidate that passed bounds the work: anything after it can never be
        // kept, so it is not stepped further.
        for (int i = open + 1; i < count && last == count; ++i) {
            if (passed(i))
                last = i;
        }
        std::vector<int> active;
        for (int i = open; i < last; ++i) {
            if (!candidates[size_t(i)].done)
                active.push_back(i);
        }
        // Stop is checked once per batched step rather than per candidate.
        checkStop(stop);
        std::vector<std::span<const int>> sequences;
        std::vector<std::span<float>> outputs;
        for (int i : active) {
            sequences.emplace_back(candidates[size_t(i)].sequence);
            outputs.emplace_back(buffers[size_t(i)]);
        }
        // One call gives the logits of all active candidates, each into its own buffer.
        source.batchLogits(sequences, outputs);
        // Each candidate filters and samples on its own (its own generator),
        // so they go on the workers side by side.
        WhisperWorkers::shared().run(int(active.size()), [&](int part) {
            Candidate& c = candidates[size_t(active[size_t(part)])];
            advance(c, buffers[size_t(active[size_t(part)])]);
            if (c.done)
                finish(c);
        });
    }
    // The temperatures up to and including the kept candidate's are reported as tried.
    if (tried)
        tried->append(temperatures.mid(0, kept + 1));
    return candidates[size_t(kept)].attempt;
}

bool WhisperDecoding::isNoSpeech(const WhisperAttempt& attempt) const
{
    // No speech needs both a likely no-speech token and a low average log probability.
    return attempt.noSpeechProbability > m_options.noSpeechThreshold &&
           attempt.averageLogProbability < m_options.logProbThreshold;
}

bool WhisperDecoding::needsFallback(const WhisperAttempt& attempt) const
{
    // An attempt judged as no speech is accepted and never retried.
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
    if (temperatures)
        temperatures->append(m_options.temperature);
    const WhisperAttempt first = decode(source, m_options.temperature, stop);
    const int fallbacks = std::max(0, m_options.temperatureFallbackCount);
    // Without failure or with no fallbacks configured, the first attempt stands.
    if (!needsFallback(first) || fallbacks == 0)
        return first;
    QList<double> rest;
    for (int i = 1; i <= fallbacks; ++i)
        rest.append(m_options.temperature + i * m_options.temperatureIncrementOnFallback);
    return decodeTogether(source, rest, stop, temperatures);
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
        // The last window may be shorter than windowFrames.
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
            // Two timestamps in a row close one segment and open the next; each such index starts
            // a new slice.
            for (qsizetype i = 1; i < n; ++i) {
                if (timestampAt(i - 1) && timestampAt(i))
                    slices.append(i);
            }
            // Text followed by one closing timestamp: the last segment is complete though no
            // opening timestamp follows it.
            const bool singleEnding = n >= 2 && !timestampAt(n - 2) && timestampAt(n - 1);
            if (!slices.isEmpty()) {
                if (singleEnding)
                    slices.append(n);
                qsizetype last = 0;
                for (qsizetype end : slices) {
                    const QList<WhisperToken> part = tokens.mid(last, end - last);
                    // A segment spans the times of its first and last tokens, both timestamps,
                    // shifted by the window's offset.
                    window.segments.append({offset + seconds(part.front()), offset + seconds(part.back()), part});
                    last = end;
                }
                if (!singleEnding) {
                    // Tokens after the last pair form no segment; decoding resumes at the last
                    // closing timestamp, e.g. 10 steps past timestampBegin give seek + 10 ×
                    // framesPerTimestamp, or the window's end if that is no later than seek.
                    const qint64 to = seek + (tokens[last - 1].id - Tok::timestampBegin) * framesPerTimestamp;
                    next = to > seek ? to : next;
                }
            } else if (n > 0) {
                // Without pairs all tokens make one segment ending at the last timestamp, or at
                // the window's end when that timestamp is missing or is the zero one.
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
                    // A segment starting within windowClipTime of the window's end is dropped with
                    // all after it, and seeking moves to its start; `to > seek` keeps the loop
                    // from standing still.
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
    // The decoder's window length must equal the model's encoder frames, else this model is
    // refused.
    if (model.encoderFrames() != WhisperDecoding::windowFrames)
        throw WhisperModelError(WhisperModelError::Kind::unsupportedContext,
                                QStringLiteral("audio context %1").arg(model.hyperparameters().audioContext));
}

WhisperModelLogits::~WhisperModelLogits() = default;

void WhisperModelLogits::beginWindow(qint64 seek)
{
    // Each window is encoded anew and gets a fresh decoder state, which holds nothing fed, hence
    // the cleared records below.
    const QVector<float> features = m_mel.window(m_samples, seek, m_maximum, m_cancellation);
    m_decoder.reset();
    m_encoded = m_model.encode(features);
    m_decoder = std::make_unique<WhisperDecoderState>(m_model, m_encoded);
    // The observer is set again because the decoder state was replaced.
    if (m_observer)
        m_decoder->setCrossAttentionObserver(m_observer);
    m_fed.clear();
    m_laneFed.clear();
}

void WhisperModelLogits::setCrossAttentionObserver(
    std::function<void(int position, int layer, std::span<const float> weights)> observer)
{
    m_observer = std::move(observer);
    if (m_decoder)
        m_decoder->setCrossAttentionObserver(m_observer);
}

void WhisperModelLogits::batchLogits(std::span<const std::span<const int>> sequences,
                                     std::span<const std::span<float>> logits)
{
    if (!m_decoder)
        throw std::logic_error("logits before the first window");
    const int count = int(sequences.size());
    if (count == 0)
        return;
    // Lane l here is the decoder's lane l + 1 (lane 0 is the one `logits`
    // continues).
    if (int(m_laneFed.size()) < count) {
        m_decoder->setLanes(count + 1);
        m_laneFed.resize(size_t(count));
    }
    // Each sequence goes on the lane that holds all of it but its last
    // token (candidates that end leave the list, so the others move up in
    // it); one without such a lane takes a free lane and is fed anew up to
    // its last token. The last tokens of all then go through together.
    std::vector<int> laneOf(size_t(count), -1);
    std::vector<bool> taken(m_laneFed.size(), false);
    for (int i = 0; i < count; ++i) {
        const std::span<const int> sequence = sequences[size_t(i)];
        if (sequence.empty())
            throw std::invalid_argument("an empty sequence");
        for (size_t l = 0; l < m_laneFed.size() && laneOf[size_t(i)] < 0; ++l) {
            const std::vector<int>& fed = m_laneFed[l];
            // A lane fits when it was fed exactly this sequence minus its last token; each lane
            // serves one sequence per call.
            if (!taken[l] && sequence.size() == fed.size() + 1 && std::equal(fed.begin(), fed.end(), sequence.begin())) {
                laneOf[size_t(i)] = int(l);
                taken[l] = true;
            }
        }
    }
    std::vector<int> lanes, tokens;
    for (int i = 0; i < count; ++i) {
        const std::span<const int> sequence = sequences[size_t(i)];
        if (laneOf[size_t(i)] < 0) {
            // A free lane always exists, since there are at least as many lanes as sequences and
            // each takes one.
            const size_t l = size_t(std::find(taken.begin(), taken.end(), false) - taken.begin());
            taken[l] = true;
            laneOf[size_t(i)] = int(l);
            std::vector<int>& fed = m_laneFed[l];
            // The lane is cleared and fed everything but the last token, which goes in the shared
            // call below.
            m_decoder->resetLane(int(l) + 1);
            fed.assign(sequence.begin(), sequence.end() - 1);
            if (!fed.empty())
                m_decoder->feedLanes(std::vector<int>(fed.size(), int(l) + 1), fed, {});
            m_fedTokens += qint64(fed.size());
        }
        const int l = laneOf[size_t(i)];
        lanes.push_back(l + 1);
        tokens.push_back(sequence.back());
        m_laneFed[size_t(l)].push_back(sequence.back());
    }
    // One call feeds all last tokens together and writes each sequence's logits.
    m_decoder->feedLanes(lanes, tokens, logits);
    m_fedTokens += qint64(tokens.size());
}

void WhisperModelLogits::logits(std::span<const int> tokens, std::span<float> logits)
{
    if (!m_decoder)
        throw std::logic_error("logits before the first window");
    // Only a strict extension of what was fed continues; anything else, such as a new attempt
    // starting over from the start of transcript, resets the decoder.
    const bool continues = tokens.size() > m_fed.size() && std::equal(m_fed.begin(), m_fed.end(), tokens.begin());
    if (!continues) {
        m_decoder->reset();
        m_fed.clear();
    }
    m_decoder->feed(tokens.subspan(m_fed.size()), logits);
    // Counts every token actually fed to the decoder, including refeeds after a reset.
    m_fedTokens += qint64(tokens.size() - m_fed.size());
    m_fed.assign(tokens.begin(), tokens.end());
}

} // namespace kavro
