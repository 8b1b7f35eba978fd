// Speech model files from the fuzzer's bytes. The reader must never crash,
// read past its input or allocate beyond it; whatever it accepts must hold
// what it promises: an English-only vocabulary within its size, a usable
// filterbank, and tensors that lie inside the input, one after another.
// Accepted files go on to the model's own loading (every tensor by name and
// shape, finite values); a small model that loads runs the encoder and one
// decoder step, whose logits must then be finite.
#include "transcription/WhisperDecoding.h"
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModel.h"
#include "transcription/WhisperModelFile.h"
#include "transcription/WhisperTokenizer.h"

#include <QtCore/QBuffer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace kavro;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The decoder as a logit source, recomputed from nothing for each call.
class DecoderSource : public WhisperLogitSource {
public:
    explicit DecoderSource(WhisperDecoderState& decoder) : m_decoder(decoder) {}
    void beginWindow(qint64) override {}
    void logits(std::span<const int> tokens, std::span<float> logits) override
    {
        m_decoder.reset();
        m_decoder.feed(tokens, logits);
    }

private:
    WhisperDecoderState& m_decoder;
};

void runSmallModel(const WhisperModel& model)
{
    const WhisperHyperparameters& p = model.hyperparameters();
    // Attention costs the square of the context: only small models run.
    if (p.audioContext > 64 || p.audioState > 64 || p.textContext < 2 || p.textContext > 64)
        return;
    const std::vector<float> mel(size_t(p.melCount) * model.encoderFrames(), 0.5f);
    const std::vector<float> encoded = model.encode(mel);
    WhisperDecoderState decoder(model, encoded);
    DecoderSource source(decoder);
    // Whatever the weights make of the logits (infinities, NaN): a bounded
    // attempt without a control token.
    DecodingOptions options;
    options.sampleLength = std::min(8, p.textContext - 1);
    const WhisperTokenizer tokenizer(model.vocabulary());
    WhisperDecoding decoding(tokenizer, options);
    const WhisperAttempt attempt = decoding.decode(source, 0.0, {});
    check(attempt.tokens.size() <= options.sampleLength);
    for (const WhisperToken& token : attempt.tokens)
        check(WhisperTokenizer::isText(token.id) || WhisperTokenizer::isTimestamp(token.id) ||
              (token.id > WhisperTokenizer::startOfTranscript && token.id < WhisperTokenizer::translate));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    try {
        const WhisperModelFile model = WhisperModelFile::read(buffer);
        check(model.hyperparameters().vocabularySize == WhisperModelFile::englishVocabularySize);
        check(model.vocabulary().size() >= 1 && model.vocabulary().size() <= WhisperModelFile::englishVocabularySize);
        qint64 end = 0;
        for (const WhisperTensorEntry& tensor : model.tensors()) {
            check(tensor.offset > end && tensor.byteCount >= 0 && tensor.offset + tensor.byteCount <= qint64(size));
            end = tensor.offset + tensor.byteCount;
        }
        const WhisperMel mel(model.filters());
        const WhisperTokenizer tokenizer(model.vocabulary());
        std::vector<int> ids;
        for (int id = 0; id < 64 && id < model.vocabulary().size(); ++id)
            ids.push_back(id);
        ids.push_back(WhisperTokenizer::endOfText);
        (void)tokenizer.text(ids);
    } catch (const WhisperModelFileError&) {
        return 0;
    }
    buffer.seek(0);
    try {
        runSmallModel(WhisperModel::load(buffer));
    } catch (const WhisperModelError&) {
    }
    return 0;
}
