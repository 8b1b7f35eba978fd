/*
 * Runs English speech recognition on an audio work file with a locally installed model that must
 * match its pinned size and the SHA-256 recorded at install. load opens the model file once,
 * checks size and digest on that open file, and builds the model, tokenizer and mel filter from
 * it; transcribe refuses to run before that. transcribe rejects decoding options the engine does
 * not implement and lets WhisperDecoding step through windows of the audio. For each window it
 * clamps segment times to the audio held, realigns the text through cross-attention when word
 * timings are asked for, and gathers the timed segments into one result.
 */
#include "transcription/KavroWhisperEngine.h"

#include "base/CancellationToken.h"
#include "transcription/SpeechModelBuildSettings.h"
#include "transcription/WhisperDecoding.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModel.h"
#include "transcription/WhisperTokenizer.h"
#include "transcription/WhisperWordTimings.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>

#include <algorithm>
#include <vector>

namespace kavro {

namespace {

// Gives the fixed summary of each kind; the caller's detail goes alongside it.
QString kindDetail(KavroWhisperEngineError::Kind kind)
{
    using Kind = KavroWhisperEngineError::Kind;
    switch (kind) {
    case Kind::notLoaded:
        return QStringLiteral("The speech model is not loaded");
    case Kind::missingFile:
        return QStringLiteral("The speech model file cannot be opened");
    case Kind::wrongSize:
        return QStringLiteral("The speech model file does not have its pinned size");
    case Kind::wrongDigest:
        return QStringLiteral("The speech model file changed after it was verified");
    case Kind::unsupportedOptions:
        return QStringLiteral("The speech engine cannot decode with these options");
    }
    return {};
}

// What this English-only engine can honour: the decoding settings it
// implements (temperatures, fallback, sample length, top-K, thresholds,
// window clip, word timings) take any value; the rest only the values
// every transcription passes.
void checkOptions(const DecodingOptions& o)
{
    // The checks run in this order, and only the first problem found is reported.
    QString problem;
    if (o.task != DecodingTask::transcribe)
        problem = QStringLiteral("translation");
    else if (o.language != QLatin1String("en"))
        problem = QStringLiteral("language ") + o.language;
    else if (o.detectLanguage.value_or(false))
        problem = QStringLiteral("language detection");
    else if (!o.usePrefillPrompt || o.skipSpecialTokens || o.withoutTimestamps)
        problem = QStringLiteral("a prompt without the start of transcript or timestamps");
    else if (o.maxInitialTimestamp || o.windowSeekLimit || !o.clipTimestamps.isEmpty())
        problem = QStringLiteral("timestamp limits");
    else if (!o.promptTokens.isEmpty() || !o.prefixTokens.isEmpty() || !o.suppressTokens.isEmpty() ||
             o.suppressBlank)
        problem = QStringLiteral("prompt, prefix or suppressed tokens");
    else if (o.sampleLength < 1 || o.topK < 1)
        problem = QStringLiteral("sample length or top-K below 1");
    if (!problem.isEmpty())
        throw KavroWhisperEngineError(KavroWhisperEngineError::Kind::unsupportedOptions, problem);
}

void checkStop(const LocalSpeechEngine::StopCheck& stop)
{
    // With no stop check, the work is never stopped from here.
    if (stop && stop())
        throw CancellationError();
}

} // namespace

KavroWhisperEngineError::KavroWhisperEngineError(Kind kind, QString detail)
    : Error(kindDetail(kind), QStringLiteral("KavroWhisperEngine"), std::move(detail)), m_kind(kind)
{
}

SpeechModelManifest kavroSpeechModelManifest(const QString& url, const QString& sha1, const QString& bytes)
{
    bool ok = false;
    // The byte count is used only when the text has no surrounding white space and parses whole.
    // Otherwise it is 0, and load then reports wrongSize for any non-empty model file.
    const qint64 byteCount = bytes.trimmed() == bytes ? bytes.toLongLong(&ok) : 0;
    SpeechModelFile file;
    file.name = QString::fromLatin1(kavroSpeechModelFileName);
    file.byteCount = ok ? byteCount : 0;
    file.algorithm = SpeechModelFile::DigestAlgorithm::sha1;
    file.digest = sha1;
    file.url = QUrl(url, QUrl::StrictMode);
    // The model's name carries the first 12 characters of the pinned SHA-1.
    return {QStringLiteral("whisper-small.en-") + sha1.left(12), {file}};
}

SpeechModelManifest kavroPinnedSpeechModel()
{
    // The pinned values come from the build settings as text.
    return kavroSpeechModelManifest(QString::fromUtf8(KAVRO_SPEECH_MODEL_URL), QString::fromUtf8(KAVRO_SPEECH_MODEL_SHA1),
                                    QString::fromUtf8(KAVRO_SPEECH_MODEL_BYTES));
}

KavroWhisperEngine::KavroWhisperEngine(SpeechModelManifest manifest) : m_manifest(std::move(manifest)) {}

KavroWhisperEngine::~KavroWhisperEngine() = default;

void KavroWhisperEngine::load(const InstalledSpeechModel& installed)
{
    using Kind = KavroWhisperEngineError::Kind;
    // The engine loads exactly one file; a manifest with none or several is reported as
    // missingFile.
    if (m_manifest.files.size() != 1)
        throw KavroWhisperEngineError(Kind::missingFile, QStringLiteral("the manifest names no single model file"));
    const SpeechModelFile& pinned = m_manifest.files.front();
    // This is the digest recorded at install, looked up by file name. A missing entry is empty and
    // fails the 64-character check below as wrongDigest.
    const QString recorded = installed.sha256.value(pinned.name);

    // One open file for the digest and the weights, so the bytes checked are
    // the bytes read.
    QFile file(installed.folder + QLatin1Char('/') + pinned.name);
    if (!file.open(QIODevice::ReadOnly))
        throw KavroWhisperEngineError(Kind::missingFile, file.errorString());
    if (file.size() != pinned.byteCount)
        throw KavroWhisperEngineError(Kind::wrongSize, QStringLiteral("%1 bytes").arg(file.size()));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // addData reads to the end, and atEnd confirms that a read error did not cut it short.
    if (!hash.addData(&file) || !file.atEnd())
        throw KavroWhisperEngineError(Kind::missingFile, file.errorString());
    if (recorded.size() != 64 || QString::fromLatin1(hash.result().toHex()) != recorded)
        throw KavroWhisperEngineError(Kind::wrongDigest, pinned.name);
    // Rewound so WhisperModel reads the very bytes just hashed.
    if (!file.seek(0))
        throw KavroWhisperEngineError(Kind::missingFile, file.errorString());

    // All three are built before any member changes, so a load that throws leaves the engine as it
    // was.
    auto model = std::make_unique<WhisperModel>(WhisperModel::load(file));
    auto tokenizer = std::make_unique<WhisperTokenizer>(model->vocabulary());
    auto mel = std::make_unique<WhisperMel>(model->filters());
    m_model = std::move(model);
    m_tokenizer = std::move(tokenizer);
    m_mel = std::move(mel);
}

QList<RecognitionResult> KavroWhisperEngine::transcribe(const QString& audioPath, const DecodingOptions& options,
                                                        const StopCheck& shouldStop)
{
    if (!m_model)
        throw KavroWhisperEngineError(KavroWhisperEngineError::Kind::notLoaded, {});
    checkOptions(options);
    checkStop(shouldStop);

    WhisperWorkFileSamples samples(audioPath);
    // Audio shorter than one hop gives no frames and an empty list, not an empty result.
    const qint64 contentFrames = samples.count() / WhisperMel::hopLength;
    if (contentFrames < 1)
        return {};
    // Computed once over the whole file and shared by every window's logits.
    const float maximum = m_mel->maximum(samples);
    checkStop(shouldStop);

    const WhisperHyperparameters& dims = m_model->hyperparameters();
    const WhisperAlignmentHeads heads = whisperAlignmentHeads(dims);
    WhisperModelLogits logits(*m_model, *m_mel, samples, maximum);
    WhisperDecoding decoding(*m_tokenizer, options);
    std::vector<float> scratch(std::size_t(dims.vocabularySize));
    RecognitionResult result;
    double notBefore = 0;

    // The work counters restart with each call: windows decoded and tokens fed for alignment.
    m_work = {};
    const auto timeWindow = [&](const WhisperWindow& window) {
        ++m_work.windows;
        const double from = double(window.seek) / WhisperDecoding::framesPerSecond;
        const double to = double(window.seek + window.frameCount) / WhisperDecoding::framesPerSecond;
        // A timestamp may name a time past the audio the window holds: the
        // segment ends with the audio.
        QList<WhisperSegment> segments = window.segments;
        // Example: in a window from 30 s to 60 s, a segment from 58 s to 65 s keeps 58…60, and one
        // from 61 s to 63 s becomes 60…60.
        for (WhisperSegment& segment : segments) {
            segment.start = std::clamp(segment.start, from, to);
            segment.end = std::clamp(segment.end, segment.start, to);
        }
        const std::vector<int> text = whisperTextTokens(segments);
        const int rows = int(text.size()) + 1;
        // The text tokens after the start of transcript and "no timestamps";
        // the end of text needs no feeding (its row is the last text token's
        // prediction).
        std::vector<int> sequence = {WhisperTokenizer::startOfTranscript, WhisperTokenizer::noTimestamps};
        sequence.insert(sequence.end(), text.begin(), text.end());
        WhisperCrossAttention attention(heads, dims.audioContext, 1, rows);
        // Alignment runs one extra pass over the window's text only when word timings are asked
        // for, there is text, and the sequence fits the text context. Otherwise the attention
        // record is empty.
        if (options.wordTimestamps && !text.empty() && int(sequence.size()) <= dims.textContext) {
            // The observer is set only around this pass and cleared after it, so the decoding's
            // own passes record nothing.
            logits.setCrossAttentionObserver(
                [&](int position, int layer, std::span<const float> weights) { attention.record(position, layer, weights); });
            logits.logits(sequence, scratch);
            m_work.alignmentTokens += qint64(sequence.size());
            logits.setCrossAttentionObserver({});
        } else {
            attention = WhisperCrossAttention(heads, dims.audioContext, 1, 0);
        }
        // A segment left without length (all of it past the audio) is
        // dropped with its words: nothing of it was heard.
        for (RecognizedSegment& segment :
             whisperTimedSegments(*m_tokenizer, segments, attention, int(window.frameCount / 2), from, notBefore)) {
            if (segment.end > segment.start)
                result.segments.append(std::move(segment));
        }
    };
    // Decoding calls timeWindow for each window it decodes and can be stopped through shouldStop.
    decoding.transcribe(logits, contentFrames, shouldStop, timeWindow);
    // The segments of all windows come back as a single result.
    return {result};
}

} // namespace kavro
