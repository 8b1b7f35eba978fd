// Speech model files from the fuzzer's bytes. The reader must never crash,
// read past its input or allocate beyond it; whatever it accepts must hold
// what it promises: an English-only vocabulary within its size, a usable
// filterbank, and tensors that lie inside the input, one after another.
#include "transcription/WhisperMel.h"
#include "transcription/WhisperModelFile.h"
#include "transcription/WhisperTokenizer.h"

#include <QtCore/QBuffer>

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
    }
    return 0;
}
