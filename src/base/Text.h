#pragma once

// Text measures shared by the limits of records and messages. Limits in bytes
// count UTF-8; "characters" are user-perceived characters (extended grapheme
// clusters), so an accented letter or a family emoji counts once and is never
// cut in half.

#include <QtCore/QString>

namespace kavro {

// The number of bytes `text` takes in UTF-8 (what QString::toUtf8().size()
// gives, without building the array).
qsizetype utf8ByteCount(const QString& text);

// The number of user-perceived characters in `text`.
qsizetype graphemeCount(const QString& text);

// The first `count` user-perceived characters of `text` (all of it when it
// has no more).
QString truncatedToGraphemes(const QString& text, qsizetype count);

// The longest prefix of `text` made of whole user-perceived characters whose
// UTF-8 form takes at most `maxBytes` bytes.
QString truncatedToUtf8Bytes(const QString& text, qsizetype maxBytes);

// `sentence` without its final full stop (and any white space after it), for
// putting a complete sentence inside another one: "Could not load: " +
// withoutFinalFullStop(reason) + ". …" never reads "..".
QString withoutFinalFullStop(const QString& sentence);

// `text` ending in exactly one full stop (none added after "!", "?" or "…").
QString endingWithFullStop(const QString& text);

// The value of one hexadecimal digit in either case, or -1 for any other byte.
constexpr int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace kavro
