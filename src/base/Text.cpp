#include "base/Text.h"

#include <QtCore/QTextBoundaryFinder>

namespace kavro {

namespace {

// UTF-8 bytes of text[from, to). An unpaired surrogate counts as the one byte
// ("?") that toUtf8() writes for it.
qsizetype utf8Bytes(const QString& text, qsizetype from, qsizetype to)
{
    qsizetype bytes = 0;
    // Through the raw units: QString::at is a call of its own in an
    // unoptimised build, and transcripts count millions of characters.
    const auto* const units = reinterpret_cast<const char16_t*>(text.constData());
    for (qsizetype i = from; i < to; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            bytes += 1;
        } else if (unit < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(unit) && i + 1 < to && QChar::isLowSurrogate(units[i + 1])) {
            bytes += 4;
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            bytes += 1;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Whether `at` falls between the two halves of a surrogate pair. Next to some
// scripts (Thai, Myanmar, Khmer) Qt's grapheme finder reports such positions,
// so every cut checks for itself that it keeps whole code points.
bool splitsSurrogatePair(const QString& text, qsizetype at)
{
    return at > 0 && at < text.size() && text.at(at - 1).isHighSurrogate() && text.at(at).isLowSurrogate();
}

// The next boundary after `from` that the finder reports and that falls on a
// code point boundary, or -1 at the end.
qsizetype nextWholeBoundary(QTextBoundaryFinder& finder, const QString& text, qsizetype from)
{
    for (qsizetype next = finder.toNextBoundary(); next > 0; next = finder.toNextBoundary()) {
        if (next > from && next <= text.size() && !splitsSurrogatePair(text, next))
            return next;
    }
    return -1;
}

} // namespace

qsizetype utf8ByteCount(const QString& text)
{
    return utf8Bytes(text, 0, text.size());
}

qsizetype graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString truncatedToGraphemes(const QString& text, qsizetype count)
{
    if (count <= 0)
        return {};
    if (text.size() <= count)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (qsizetype seen = 0; seen < count; ++seen) {
        const qsizetype next = nextWholeBoundary(finder, text, end);
        if (next < 0)
            return text;
        end = next;
    }
    return text.first(end);
}

QString truncatedToUtf8Bytes(const QString& text, qsizetype maxBytes)
{
    if (maxBytes <= 0)
        return {};
    if (text.size() * 3 <= maxBytes || utf8ByteCount(text) <= maxBytes)
        return text;

    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    qsizetype bytes = 0;
    for (qsizetype next = nextWholeBoundary(finder, text, end); next > 0;
         next = nextWholeBoundary(finder, text, end)) {
        bytes += utf8Bytes(text, end, next);
        if (bytes > maxBytes)
            break;
        end = next;
    }
    return text.left(end);
}

QString withoutFinalFullStop(const QString& sentence)
{
    QString text = sentence;
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    while (text.endsWith(QLatin1Char('.')) && !text.endsWith(QLatin1String("...")))
        text.chop(1);
    return text;
}

QString endingWithFullStop(const QString& text)
{
    QString sentence = withoutFinalFullStop(text);
    if (sentence.isEmpty())
        return sentence;
    const QChar last = sentence.back();
    if (last == QLatin1Char('!') || last == QLatin1Char('?') || last == QChar(0x2026) || sentence.endsWith(QLatin1String("...")))
        return sentence;
    return sentence + QLatin1Char('.');
}

} // namespace kavro
