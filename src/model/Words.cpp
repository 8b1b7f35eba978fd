#include "model/Words.h"

namespace kavro {

QStringList splitIntoWords(const QString& text)
{
    QStringList words;
    const qsizetype size = text.size();
    qsizetype start = -1;
    for (qsizetype i = 0; i <= size; ++i) {
        // Every white-space character lies in the Basic Multilingual Plane, so
        // looking at UTF-16 units one by one never splits a surrogate pair.
        const bool space = i == size || text.at(i).isSpace();
        if (space && start >= 0) {
            words.append(text.sliced(start, i - start));
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

} // namespace kavro
