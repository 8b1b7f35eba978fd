/*
 * Reads and writes the 36-character hyphenated UUID text form. The char overload checks each
 * hyphen position and hex digit, then packs the 32 digits into the 16 bytes that QUuid reads in
 * RFC 4122 order. The QString overload refuses non-ASCII characters before narrowing them and
 * delegates to it.
 */
#include "base/UuidText.h"
#include "base/Text.h"

#include <array>

namespace kavro {

namespace {

bool isHyphenPosition(qsizetype i)
{
    return i == 8 || i == 13 || i == 18 || i == 23;
}

} // namespace

std::optional<QUuid> parseUuidText(const char* data, qsizetype size)
{
    if (size != 36)
        return std::nullopt;
    std::array<quint8, 16> bytes {};
    int nibble = 0;
    for (qsizetype i = 0; i < 36; ++i) {
        const char c = data[i];
        if (isHyphenPosition(i)) {
            if (c != '-')
                return std::nullopt;
            continue;
        }
        const int value = hexDigitValue(c);
        if (value < 0)
            return std::nullopt;
        // Each pair of digits shares one byte: the first is shifted up four bits when the second
        // arrives, so digits 3 then 15 give 0x03, then 0x3F.
        bytes[static_cast<size_t>(nibble / 2)] = static_cast<quint8>((bytes[static_cast<size_t>(nibble / 2)] << 4) | value);
        ++nibble;
    }
    return QUuid::fromRfc4122(QByteArrayView(reinterpret_cast<const char*>(bytes.data()), 16));
}

std::optional<QUuid> parseUuidText(const QString& text)
{
    if (text.size() != 36)
        return std::nullopt;
    char ascii[36];
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t u = text.at(i).unicode();
        // Anything above ASCII is refused rather than truncated, so no wide character can narrow
        // into a hyphen or a hex digit.
        if (u > 0x7F)
            return std::nullopt;
        ascii[i] = static_cast<char>(u);
    }
    return parseUuidText(ascii, 36);
}

bool isUuidText(const QString& text)
{
    return parseUuidText(text).has_value();
}

QByteArray uuidUpperText(const QUuid& uuid)
{
    // Qt writes the digits in lower case; toUpper gives the written form.
    return uuid.toByteArray(QUuid::WithoutBraces).toUpper();
}

QString uuidUpperString(const QUuid& uuid)
{
    return QString::fromLatin1(uuidUpperText(uuid));
}

} // namespace kavro
