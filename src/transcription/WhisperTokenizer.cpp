/*
 * Maps token ids to the bytes the vocabulary lists for them, skipping special, timestamp and
 * out-of-range ids, and decodes only the joined bytes, so a character split across tokens comes
 * out whole.
 */
#include "transcription/WhisperTokenizer.h"

namespace kavro {

WhisperTokenizer::WhisperTokenizer(QList<QByteArray> vocabulary) : m_vocabulary(std::move(vocabulary)) {}

QByteArray WhisperTokenizer::bytes(int id) const
{
    // isText alone does not bound the id: a vocabulary shorter than endOfText would otherwise be
    // read past its end.
    if (!isText(id) || id >= m_vocabulary.size())
        return {};
    return m_vocabulary[id];
}

QByteArray WhisperTokenizer::bytes(std::span<const int> ids) const
{
    QByteArray result;
    for (int id : ids)
        if (isText(id) && id < m_vocabulary.size())
            result += m_vocabulary[id];
    return result;
}

QString WhisperTokenizer::text(std::span<const int> ids) const
{
    return QString::fromUtf8(bytes(ids));
}

} // namespace kavro
