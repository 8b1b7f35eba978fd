#pragma once

// The program's own speech engine: the pinned "small.en" model read from its
// verified folder, run on OpenBLAS (WhisperModel), decoded window by window
// (WhisperDecoding) and timed word by word (WhisperWordTimings).

#include "base/Error.h"
#include "transcription/LocalSpeechEngine.h"

#include <memory>

namespace kavro {

class WhisperMel;
class WhisperModel;
class WhisperTokenizer;

class KavroWhisperEngineError : public Error {
public:
    enum class Kind {
        notLoaded,
        missingFile,       // the model file cannot be opened
        wrongSize,         // not the pinned size
        wrongDigest,       // not the SHA-256 recorded when it was verified
        unsupportedOptions, // decoding options this English-only engine cannot honour
    };
    KavroWhisperEngineError(Kind kind, QString detail);
    Kind kind() const noexcept { return m_kind; }

private:
    Kind m_kind;
};

// The name of the pinned model's one file.
inline constexpr char kavroSpeechModelFileName[] = "ggml-small.en.bin";

// A manifest from the three settings as texts: the folder is
// "whisper-small.en-" + the SHA-1's first 12 digits, so a new pin gets a new
// folder. Values are taken as given (a size that is not a number is 0), so
// the model store refuses an empty or malformed setting before any request.
SpeechModelManifest kavroSpeechModelManifest(const QString& url, const QString& sha1, const QString& bytes);
// The manifest of the build settings compiled in.
SpeechModelManifest kavroPinnedSpeechModel();

class KavroWhisperEngine : public LocalSpeechEngine {
public:
    explicit KavroWhisperEngine(SpeechModelManifest manifest = kavroPinnedSpeechModel());
    ~KavroWhisperEngine() override;

    SpeechModelManifest model() const override { return m_manifest; }
    // Opens the model file once, checks its size and the SHA-256 of every byte
    // against the store's record, then reads the weights from the same open
    // file. Throws KavroWhisperEngineError, WhisperModelFileError or
    // WhisperModelError; the engine then keeps what it had.
    void load(const InstalledSpeechModel& model) override;
    // Reads the work file, decodes it with `options` and times the words. A
    // file shorter than one mel frame gives no results. Throws
    // CancellationError when `shouldStop` answers true (polled before every
    // token and between windows).
    QList<RecognitionResult> transcribe(const QString& audioPath, const DecodingOptions& options,
                                        const StopCheck& shouldStop) override;

    // What the last transcription decoded: windows, and the text tokens fed
    // again for word timings (for measuring it against its matrix products).
    struct Work {
        int windows = 0;
        qint64 alignmentTokens = 0;
    };
    Work lastWork() const { return m_work; }

private:
    SpeechModelManifest m_manifest;
    Work m_work;
    std::unique_ptr<WhisperModel> m_model;
    std::unique_ptr<WhisperTokenizer> m_tokenizer;
    std::unique_ptr<WhisperMel> m_mel;
};

} // namespace kavro
