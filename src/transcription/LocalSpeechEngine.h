#pragma once

// The local speech engine behind KavroLocalWhisper: what model it needs, how it
// loads, and how it turns an audio work file into timed words. The gateway is
// its only user; it runs every call of the engine on a worker thread, one call
// at a time.

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <optional>

namespace kavro {

// One file of a speech model as its publisher gives it.
struct SpeechModelFile {
    enum class DigestAlgorithm { sha1, sha256 };

    QString name;       // one path component inside the model's folder
    qint64 byteCount = 0;
    DigestAlgorithm algorithm = DigestAlgorithm::sha256;
    QString digest;     // lowercase hexadecimal
    QUrl url;           // https only
};

// The model an engine needs: the exact name of its folder below the model
// store, and its files. No files: the engine needs no download.
struct SpeechModelManifest {
    QString folderName;
    QList<SpeechModelFile> files;
};

// A model as the store verified it: its folder and, per file name, the SHA-256
// recorded when the files were first downloaded and verified. An engine that
// reads the files compares what it reads with these.
struct InstalledSpeechModel {
    QString folder;
    QHash<QString, QString> sha256;
};

enum class DecodingTask { transcribe, translate };

// How the engine decodes. The defaults are what every transcription passes.
struct DecodingOptions {
    DecodingTask task = DecodingTask::transcribe;
    QString language = QStringLiteral("en");
    // Automatic language detection: nothing leaves it to the engine.
    std::optional<bool> detectLanguage;
    double temperature = 0;
    int temperatureFallbackCount = 5;
    double temperatureIncrementOnFallback = 0.2;
    int sampleLength = 224; // tokens
    int topK = 5;
    bool usePrefillPrompt = true;
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = true;
    std::optional<double> maxInitialTimestamp;
    std::optional<double> windowSeekLimit;
    QList<double> clipTimestamps;
    double windowClipTime = 1.0; // seconds
    QList<int> promptTokens;
    QList<int> prefixTokens;
    QList<int> suppressTokens;
    bool suppressBlank = false;
    double compressionRatioThreshold = 2.4;
    double logProbThreshold = -1.0;
    double firstTokenLogProbThreshold = -1.5;
    double noSpeechThreshold = 0.6;
    // Nothing: the engine's own choice.
    std::optional<int> concurrentWorkerCount;
    std::optional<QString> chunkingStrategy;
    bool verbose = false;
};

// One word as the engine timed it, in seconds of the audio file. Any value may
// be NaN, negative or inverted: the gateway checks.
struct RecognizedWordTiming {
    QString text;
    double start = 0;
    double end = 0;
    double probability = 0;
};

struct RecognizedSegment {
    double start = 0;
    double end = 0;
    QList<RecognizedWordTiming> words;
};

struct RecognitionResult {
    QList<RecognizedSegment> segments;
};

class LocalSpeechEngine {
public:
    // Polled by the engine while it decodes; true asks it to stop (it then
    // throws CancellationError or returns early).
    using StopCheck = std::function<bool()>;

    virtual ~LocalSpeechEngine() = default;

    // The model this engine loads.
    virtual SpeechModelManifest model() const = 0;
    // Loads the model from its installed folder. Throws when it cannot; the
    // engine is then not loaded. Called once per process when it succeeds.
    virtual void load(const InstalledSpeechModel& model) = 0;
    // Transcribes the audio work file (16 kHz mono) with a loaded model: the
    // results in order, each with ordered segments and word timings. Throws
    // the engine's errors.
    virtual QList<RecognitionResult> transcribe(const QString& audioPath, const DecodingOptions& options,
                                                const StopCheck& shouldStop) = 0;
};

} // namespace kavro
