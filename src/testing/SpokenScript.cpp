/*
 * Synthesises speech for a list of script lines with libespeak-ng and turns it into float samples
 * plus a time span for each word, optionally writing the result as a movie. The library is
 * initialised once and delivers audio and word events through a process-wide callback, collect,
 * which appends into whatever LineSpeech currentLine points to; speak sets that pointer only
 * around a synchronous synthesis call. speakScript holds one mutex for the whole script so callers
 * never share currentLine, trims each line to its loud span, and converts word events into times
 * in the assembled track.
 */
#include "testing/SpokenScript.h"

#include "testing/SyntheticMedia.h"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

namespace kavro::testing {

namespace {

struct WordEvent {
    int textPosition = 0; // 1-based character position in the line
    int length = 0;       // characters
    qint64 sample = 0;    // where the word starts in the line's samples
};

// One line's raw 16-bit output and its word events, filled by collect during a single speak call.
struct LineSpeech {
    std::vector<short> samples;
    std::vector<WordEvent> words;
    int sampleRate = 0;
};

// The line being spoken; set under the speech lock.
LineSpeech* currentLine = nullptr;

// With no line being spoken the chunk is dropped; returning 0 tells the library to keep
// synthesising.
int collect(short* wav, int count, espeak_EVENT* events)
{
    LineSpeech* line = currentLine;
    if (!line)
        return 0;
    for (espeak_EVENT* event = events; event && event->type != espeakEVENT_LIST_TERMINATED; ++event) {
        if (event->type == espeakEVENT_WORD && event->length > 0) {
            // audio_position is in milliseconds: a word at 500 ms with a 22050 Hz rate lands on
            // sample 11025.
            const qint64 at = std::llround(double(event->audio_position) * line->sampleRate / 1000.0);
            line->words.push_back({event->text_position, event->length, at});
        }
    }
    if (wav && count > 0)
        line->samples.insert(line->samples.end(), wav, wav + count);
    return 0;
}

std::mutex& speechLock()
{
    static std::mutex lock;
    return lock;
}

int initialisedRate()
{
    // The static lambda runs once per process; a failed initialise caches a non-positive rate, so
    // every later call sees the same failure and the callback is never installed.
    static int rate = [] {
        const int sampleRate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, 0);
        if (sampleRate > 0) {
            espeak_SetSynthCallback(&collect);
            espeak_SetVoiceByName("en");
        }
        return sampleRate;
    }();
    return rate;
}

LineSpeech speak(const QString& text, int wordsPerMinute)
{
    LineSpeech line;
    line.sampleRate = initialisedRate();
    if (line.sampleRate <= 0)
        throw SyntheticMediaError("spoken script: libespeak-ng could not start");
    espeak_SetParameter(espeakRATE, wordsPerMinute, 0);
    const QByteArray utf8 = text.toUtf8();
    // The pointer must be set before espeak_Synth because collect runs inside the synthesis and
    // synchronise calls; it is cleared before either result is checked so it never points at this
    // frame after return.
    currentLine = &line;
    // The length passed includes the terminating null byte.
    const espeak_ERROR spoken = espeak_Synth(utf8.constData(), size_t(utf8.size()) + 1, 0, POS_CHARACTER, 0,
                                             espeakCHARS_UTF8, nullptr, nullptr);
    const espeak_ERROR synchronised = espeak_Synchronize();
    currentLine = nullptr;
    if (spoken != EE_OK || synchronised != EE_OK)
        throw SyntheticMediaError("spoken script: libespeak-ng could not speak a line");
    return line;
}

// The first and one past the last sample louder than about -50 dBFS.
std::pair<qint64, qint64> soundSpan(const std::vector<short>& samples)
{
    const auto loud = [](short s) { return std::abs(int(s)) > 100; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    if (first == samples.end())
        return {0, 0};
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud);
    // If the last loud sample is index 9 of 20, last is rbegin() + 10 and rend() - last is 10, one
    // past it. An all-quiet line gives {0, 0}, adding no audio and no words.
    return {qint64(first - samples.begin()), qint64(samples.rend() - last)};
}

} // namespace

SpokenScriptSpeech speakScript(const QList<SpokenLine>& lines, const SpokenScriptOptions& options)
{
    // The lock covers the whole script because currentLine and the espeak rate parameter are
    // shared process state.
    const std::lock_guard<std::mutex> guard(speechLock());
    SpokenScriptSpeech speech;
    speech.sampleRate = initialisedRate();
    if (speech.sampleRate <= 0)
        throw SyntheticMediaError("spoken script: libespeak-ng could not start");
    const double rate = speech.sampleRate;

    QVector<float>& audio = speech.samples;
    // Negative lead-in and pause values count as zero; a 0.5 s lead-in at 22050 Hz adds 11025 zero
    // samples.
    audio.resize(qsizetype(std::llround(std::max(0.0, options.leadIn) * rate)), 0.0f);
    for (const SpokenLine& spoken : lines) {
        const LineSpeech line = speak(spoken.text, options.wordsPerMinute);
        const auto [from, to] = soundSpan(line.samples);
        // Where this line's trimmed sound begins in the track, used to turn line sample positions
        // into track times.
        const qint64 offset = audio.size();
        for (qint64 i = from; i < to; ++i)
            audio.append(float(line.samples[size_t(i)]) / 32768.0f);
        for (size_t w = 0; w < line.words.size(); ++w) {
            const WordEvent& event = line.words[w];
            // Word starts are clamped into the sound span, and a word ends at the next word's
            // clamped start or at the span end; words that collapse to nothing in trimmed silence
            // are skipped.
            const qint64 start = std::clamp(event.sample, from, to);
            const qint64 end = w + 1 < line.words.size() ? std::clamp(line.words[w + 1].sample, from, to) : to;
            if (end <= start)
                continue;
            // textPosition is 1-based, hence the minus one; a word that trims to whitespace only
            // is skipped.
            const QString word = spoken.text.mid(event.textPosition - 1, event.length).trimmed();
            if (word.isEmpty())
                continue;
            // Times are seconds from the track start: a word at line sample 3000 with from 1000
            // and offset 11025 at 22050 Hz starts at 13025 / 22050, about 0.59 s.
            speech.words.append({word, double(offset + start - from) / rate, double(offset + end - from) / rate,
                                 std::nullopt});
        }
        audio.resize(audio.size() + qsizetype(std::llround(std::max(0.0, spoken.pauseAfter) * rate)), 0.0f);
    }
    // Only reached when every line was silent and the lead-in and all pauses were zero.
    if (audio.isEmpty())
        throw SyntheticMediaError("spoken script: nothing to speak");
    if (options.roomNoiseDBFS) {
        // Uniform noise in -a...a has an RMS of a / sqrt(3).
        const double amplitude = std::pow(10.0, *options.roomNoiseDBFS / 20) * std::sqrt(3.0);
        // The fixed seed makes the noise identical on every run; each sum is clamped so speech
        // plus noise stays within -1 to 1.
        std::mt19937 noise(7);
        std::uniform_real_distribution<double> sample(-amplitude, amplitude);
        for (float& value : audio)
            value = float(std::clamp(double(value) + sample(noise), -1.0, 1.0));
    }
    return speech;
}

SpokenScriptMovie writeSpokenScriptMovie(const QString& path, const QList<SpokenLine>& lines,
                                         const SpokenScriptOptions& options)
{
    SpokenScriptSpeech speech = speakScript(lines, options);
    SpokenScriptMovie movie;
    movie.path = path;
    movie.sampleRate = speech.sampleRate;
    movie.words = std::move(speech.words);

    SyntheticMovie spec;
    spec.size = QSize(160, 120);
    spec.frameRate = options.frameRate;
    spec.sampleRate = movie.sampleRate;
    spec.channels = 1;
    // The duration comes from the sample count, so the video track runs exactly as long as the
    // speech.
    spec.duration = double(speech.samples.size()) / movie.sampleRate;
    spec.samples = std::move(speech.samples);
    spec.headerFirst = true;
    writeSyntheticMovie(path, spec);
    movie.duration = spec.duration;
    return movie;
}

} // namespace kavro::testing
