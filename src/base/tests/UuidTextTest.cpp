/*
 * Checks that the UUID text parsers accept exactly one form: 36 characters of hex digits in any
 * case, with hyphens at the four fixed places. They must refuse braces, wrong lengths, misplaced
 * hyphens, non-hex characters and whitespace. The same table runs through the byte parser, the
 * QString parser, isUuidText and the JSON decoder of a QUuid map value, so all readers must agree.
 */
#include "base/Json.h"
#include "base/UuidText.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

// The same forms are accepted and refused whether a UUID text arrives as a
// JSON record value, as raw bytes or as a QString.
TEST(UuidText, OneFormForEveryReader)
{
    const QUuid expected(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"0F8fad5b-D9cb-469F-a165-70867728950E", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
        {"0f8fad5bd9cb469fa16570867728950e0000", false},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950 ", false},
        {"0f8fad5b-d9cb-469f-a165+70867728950e", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const QByteArray bytes(c.text);
        const std::optional<QUuid> fromBytes = parseUuidText(bytes.constData(), bytes.size());
        const std::optional<QUuid> fromString = parseUuidText(QString::fromLatin1(bytes));
        EXPECT_EQ(fromBytes.has_value(), c.accepted);
        EXPECT_EQ(fromString.has_value(), c.accepted);
        EXPECT_EQ(isUuidText(QString::fromLatin1(bytes)), c.accepted);
        // The text is wrapped as a JSON string value. A refused form surfaces as a DecodingError,
        // which leaves fromJson empty.
        const QByteArray record = "{\"id\":\"" + bytes + "\"}";
        std::optional<QUuid> fromJson;
        try {
            fromJson = JsonReader::decode<QMap<QString, QUuid>>(record).value(QStringLiteral("id"));
        } catch (const DecodingError&) {
        }
        EXPECT_EQ(fromJson.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*fromBytes, expected);
            EXPECT_EQ(*fromString, expected);
            EXPECT_EQ(*fromJson, expected);
        }
    }
    // A non-ASCII character never passes for a hex digit, even one whose low
    // byte would.
    QString wide = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
    // Position 35 is the last hex digit. U+0165 has the same low byte as the 'e' it replaces, so a
    // parser that looked only at the low byte would accept it.
    wide[35] = QChar(0x0165);
    EXPECT_FALSE(parseUuidText(wide));
    // uuidUpperString writes the hyphenated form in upper-case hex without braces.
    EXPECT_EQ(uuidUpperString(expected), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

} // namespace
} // namespace kavro
