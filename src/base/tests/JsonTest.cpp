/*
 * Exercises the JSON record layer: reader and writer, the tables of encodings, and errors that
 * name the failing key's path. Sample records use fromJson/toJson with every supported field type:
 * nested records, lists, maps, optionals, dates, UUIDs, bytes, enums and raw JSON values. Decoding
 * is strict: types, integer ranges, UUID and Base64 spellings and nesting depth are checked, and
 * any bad value fails the whole record with a path such as clips[0].words[0].end. Encoding pins
 * exact bytes: key order, escaping, shortest round-trip doubles, date forms, sorted and pretty
 * formats. Non-finite numbers and too-deep values are refused on output.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

#include <QtCore/QRandomGenerator>

#include <cmath>
#include <cstring>
#include <limits>

namespace kavro {
namespace {

// ---------------------------------------------------------------------------
// Sample records shaped like the application's: nested records, lists,
// optionals, every integer width, dates, UUIDs, bytes and an enumeration.

enum class Stage { setup, recording, editing, exported };

// Maps each enumerator to its exact text; the unnamed Stage parameter only selects this overload.
// rawValue and fromRawValue use this table, and text lookup is case-sensitive.
constexpr auto rawValueTable(Stage)
{
    return std::to_array<RawValue<Stage>>({{Stage::setup, "setup"},
                                           {Stage::recording, "recording"},
                                           {Stage::editing, "editing"},
                                           {Stage::exported, "exported"}});
}

struct Word {
    QString word;
    double start = 0;
    double end = 0;
    std::optional<double> confidence;

    // Each field is read in turn from the record's reader; a missing or mistyped required key
    // throws and abandons the whole record.
    static Word fromJson(const JsonReader& r)
    {
        Word w;
        w.word = r.read<QString>("word");
        w.start = r.read<double>("start");
        w.end = r.read<double>("end");
        w.confidence = r.readOptional<double>("confidence");
        return w;
    }
    // The order of the write calls is the key order in the output; the optional confidence is left
    // out when empty.
    void toJson(JsonWriter& w) const
    {
        w.write("word", word);
        w.write("start", start);
        w.write("end", end);
        w.write("confidence", confidence);
    }
    friend bool operator==(const Word&, const Word&) = default;
};

struct Clip {
    qint64 id = 0;
    double start = 0;
    bool keep = false;
    std::optional<QString> flag;
    // An optional list reads as empty when the key is absent or null, and it is omitted again on
    // writing.
    std::optional<QList<Word>> words;

    static Clip fromJson(const JsonReader& r)
    {
        Clip c;
        c.id = r.read<qint64>("id");
        c.start = r.read<double>("start");
        c.keep = r.read<bool>("keep");
        c.flag = r.readOptional<QString>("flag");
        c.words = r.readOptional<QList<Word>>("words");
        return c;
    }
    void toJson(JsonWriter& w) const
    {
        w.write("id", id);
        w.write("start", start);
        w.write("keep", keep);
        w.write("flag", flag);
        w.write("words", words);
    }
    friend bool operator==(const Clip&, const Clip&) = default;
};

// One field per supported type, including the extremes of several integer widths, so a single
// document checks both directions for all of them.
struct Sample {
    QUuid id;
    QString title;
    Date createdAt;
    Stage stage = Stage::setup;
    qint32 thresholdDB = 0;
    quint16 port = 0;
    quint64 sequence = 0;
    qint64 bytes = 0;
    QByteArray chunk;
    QList<Clip> clips;
    QList<QString> names;
    std::optional<QUuid> captureID;
    std::optional<Date> expiresAt;
    std::optional<QMap<QString, QString>> labels;
    // An arbitrary JSON value kept as it was read; it is written back with its keys sorted.
    std::optional<nlohmann::json> extra;

    static Sample fromJson(const JsonReader& r)
    {
        Sample s;
        s.id = r.read<QUuid>("id");
        s.title = r.read<QString>("title");
        s.createdAt = r.read<Date>("createdAt");
        s.stage = r.read<Stage>("stage");
        s.thresholdDB = r.read<qint32>("thresholdDB");
        s.port = r.read<quint16>("port");
        s.sequence = r.read<quint64>("sequence");
        s.bytes = r.read<qint64>("bytes");
        s.chunk = r.read<QByteArray>("chunk");
        s.clips = r.read<QList<Clip>>("clips");
        s.names = r.read<QList<QString>>("names");
        s.captureID = r.readOptional<QUuid>("captureID");
        s.expiresAt = r.readOptional<Date>("expiresAt");
        s.labels = r.readOptional<QMap<QString, QString>>("labels");
        s.extra = r.readOptional<nlohmann::json>("extra");
        return s;
    }
    void toJson(JsonWriter& w) const
    {
        w.write("id", id);
        w.write("title", title);
        w.write("createdAt", createdAt);
        w.write("stage", stage);
        w.write("thresholdDB", thresholdDB);
        w.write("port", port);
        w.write("sequence", sequence);
        w.write("bytes", bytes);
        w.write("chunk", chunk);
        w.write("clips", clips);
        w.write("names", names);
        w.write("captureID", captureID);
        w.write("expiresAt", expiresAt);
        w.write("labels", labels);
        w.write("extra", extra);
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

QByteArray bytes(const char* text)
{
    return QByteArray(text);
}

// The nine required keys and nothing else, in another order than written.
constexpr const char* kRequiredOnly
    = R"({"title":"Intro","id":"0f8fad5b-d9cb-469f-a165-70867728950e","createdAt":0,"stage":"setup",)"
      R"("thresholdDB":-40,"port":8080,"sequence":0,"bytes":0,"chunk":"","clips":[],"names":[]})";

// ---------------------------------------------------------------------------

TEST(JsonRecordTest, DecodesHandWrittenJsonAndWritesTheCompactForm)
{
    // The input contains an unknown key that must be ignored, an escaped slash and quotes, the
    // extremes of qint32, quint16, quint64 and qint64, padded Base64, an upper-case UUID, and both
    // an explicit null and a missing optional.
    const QByteArray input = bytes(R"({
        "unknownKey": {"ignored": [1, 2, 3]},
        "id": "0f8fad5b-d9cb-469f-a165-70867728950e",
        "title": "Intro \/ take \"one\"",
        "createdAt": 756000000.125,
        "stage": "editing",
        "thresholdDB": -2147483648,
        "port": 65535,
        "sequence": 18446744073709551615,
        "bytes": 9223372036854775807,
        "chunk": "AAEC/w==",
        "clips": [
            {"id": 1, "start": 0, "keep": true, "words": [{"word": "Hi", "start": 0.5, "end": 0.75, "confidence": 1}]},
            {"id": 2, "start": 1.5, "keep": false, "flag": "Check", "words": null}
        ],
        "names": ["a", "ünï"],
        "captureID": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "expiresAt": null,
        "labels": {"wired": "yes", "b": ""},
        "extra": {"z": [true, null, 1.5], "a": "x"}
    })");

    const Sample sample = JsonReader::decode<Sample>(input);
    EXPECT_EQ(sample.id, QUuid(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")));
    EXPECT_EQ(sample.title, QStringLiteral("Intro / take \"one\""));
    // A date is read as seconds since the reference date; 756000000.125 is exactly representable,
    // so exact equality is fine.
    EXPECT_EQ(sample.createdAt.timeIntervalSinceReferenceDate(), 756000000.125);
    EXPECT_EQ(sample.stage, Stage::editing);
    EXPECT_EQ(sample.thresholdDB, std::numeric_limits<qint32>::min());
    EXPECT_EQ(sample.port, 65535);
    EXPECT_EQ(sample.sequence, std::numeric_limits<quint64>::max());
    EXPECT_EQ(sample.bytes, std::numeric_limits<qint64>::max());
    // The padded Base64 text decodes to exactly four bytes, the last one 0xff.
    EXPECT_EQ(sample.chunk, QByteArray::fromHex("000102ff"));
    ASSERT_EQ(sample.clips.size(), 2);
    EXPECT_TRUE(sample.clips[0].keep);
    ASSERT_TRUE(sample.clips[0].words.has_value());
    EXPECT_EQ(sample.clips[0].words->at(0), (Word {QStringLiteral("Hi"), 0.5, 0.75, 1.0}));
    EXPECT_FALSE(sample.clips[1].words.has_value()); // null reads as absent
    EXPECT_EQ(sample.clips[1].flag, QStringLiteral("Check"));
    EXPECT_EQ(sample.names, (QList<QString> {QStringLiteral("a"), QStringLiteral("ünï")}));
    // UUIDs are accepted in either case; the upper-case input equals the lower-case constant.
    EXPECT_EQ(sample.captureID, QUuid(QStringLiteral("6ba7b810-9dad-11d1-80b4-00c04fd430c8")));
    EXPECT_FALSE(sample.expiresAt.has_value());
    EXPECT_EQ(sample.labels, (QMap<QString, QString> {{QStringLiteral("wired"), QStringLiteral("yes")},
                                                      {QStringLiteral("b"), QString()}}));
    ASSERT_TRUE(sample.extra.has_value());
    EXPECT_EQ((*sample.extra)["z"][2].get<double>(), 1.5);

    // Keys in writing order, absent optionals left out, UUIDs upper case,
    // "/" escaped, integral doubles without a fraction, text as UTF-8.
    const QByteArray expected = bytes(
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","title":"Intro \/ take \"one\"","createdAt":756000000.125,)"
        R"("stage":"editing","thresholdDB":-2147483648,"port":65535,"sequence":18446744073709551615,)"
        R"("bytes":9223372036854775807,"chunk":"AAEC\/w==",)"
        R"("clips":[{"id":1,"start":0,"keep":true,"words":[{"word":"Hi","start":0.5,"end":0.75,"confidence":1}]},)"
        R"({"id":2,"start":1.5,"keep":false,"flag":"Check"}],"names":["a","ünï"],)"
        R"("captureID":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","labels":{"b":"","wired":"yes"},)"
        R"("extra":{"a":"x","z":[true,null,1.5]}})");
    const QByteArray encoded = JsonWriter::encode(sample);
    EXPECT_EQ(encoded, expected);
    // Decoding the encoder's own output gives an equal record, so the two directions agree.
    EXPECT_EQ(JsonReader::decode<Sample>(encoded), sample);
}

TEST(JsonRecordTest, RequiredKeysOnlyRoundTripWithoutNulls)
{
    const Sample sample = JsonReader::decode<Sample>(QByteArray(kRequiredOnly));
    EXPECT_FALSE(sample.captureID || sample.expiresAt || sample.labels || sample.extra);
    // A createdAt of 0 is the default Date, so zero seconds from the reference date is the default
    // value.
    EXPECT_EQ(sample.createdAt, Date());

    const QByteArray encoded = JsonWriter::encode(sample);
    EXPECT_EQ(encoded,
              bytes(R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","title":"Intro","createdAt":0,"stage":"setup",)"
                    R"("thresholdDB":-40,"port":8080,"sequence":0,"bytes":0,"chunk":"","clips":[],"names":[]})"));
    // Empty optionals are omitted, not written as null.
    EXPECT_FALSE(encoded.contains("null"));
}

TEST(JsonRecordTest, ArraysOfRecordsDecodeAsAWhole)
{
    const QByteArray two = bytes(R"([{"id":1,"start":0,"keep":true},{"id":2,"start":1,"keep":false}])");
    // A top-level array decodes each element as a record, and encoding the list gives the input
    // bytes back.
    const QList<Clip> clips = JsonReader::decode<QList<Clip>>(two);
    ASSERT_EQ(clips.size(), 2);
    EXPECT_EQ(JsonWriter::encode(clips), two);
    EXPECT_TRUE(JsonReader::decode<QList<Clip>>("[]").isEmpty());

    // One bad element fails the whole list, naming the element.
    try {
        JsonReader::decode<QList<Clip>>(R"([{"id":1,"start":0,"keep":true},{"id":2,"start":1}])");
        FAIL() << "decoded a list with a bad element";
    } catch (const DecodingError& error) {
        // A top-level list error path starts with the index in brackets, then a dot and the key
        // inside that element.
        EXPECT_EQ(error.key(), QStringLiteral("[1].keep"));
    }
}

// ---------------------------------------------------------------------------
// Decoding failures: each case replaces or removes one key of a valid record.

struct FailureCase {
    const char* name;
    const char* key; // key to replace, or to remove when `value` is null
    const char* value; // JSON text of the new value
    const char* errorKey; // expected DecodingError::key()
};

// Builds the required-only record plus one clip with one word, then removes key or sets it to
// value, to produce a record with exactly one fault.
QByteArray withKey(const char* key, const char* value)
{
    nlohmann::json document = nlohmann::json::parse(kRequiredOnly);
    document["clips"] = nlohmann::json::parse(
        R"([{"id":1,"start":0,"keep":true,"words":[{"word":"a","start":0,"end":1}]}])");
    std::string text = document.dump();
    if (!value) {
        document.erase(key);
        return QByteArray::fromStdString(document.dump());
    }
    // Put the raw value text in place, so numbers keep their exact spelling.
    document[key] = "@@VALUE@@";
    text = document.dump();
    const std::string marker = "\"@@VALUE@@\"";
    text.replace(text.find(marker), marker.size(), value);
    return QByteArray::fromStdString(text);
}

class JsonDecodingFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(JsonDecodingFailureTest, FailsTheWholeRecordNamingTheKey)
{
    const FailureCase& c = GetParam();
    // Each table row gives the input text and the path that the DecodingError has to report in
    // both key() and message().
    const QByteArray input = withKey(c.key, c.value);
    try {
        const Sample sample = JsonReader::decode<Sample>(input);
        FAIL() << "decoded: " << input.toStdString();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.key(), QString::fromLatin1(c.errorKey)) << input.toStdString();
        EXPECT_TRUE(error.message().contains(QString::fromLatin1(c.errorKey)));
    }
}

const FailureCase kFailures[] = {
    {"MissingRequiredKey", "stage", nullptr, "stage"},
    {"NullRequiredKey", "title", "null", "title"},
    {"TextAsNumber", "title", "12", "title"},
    {"NumberAsText", "thresholdDB", "\"12\"", "thresholdDB"},
    {"BoolAsInteger", "thresholdDB", "true", "thresholdDB"},
    {"FractionalInteger", "bytes", "1.5", "bytes"},
    {"IntegralBeyondExactDoubles", "bytes", "9007199254740994.0", "bytes"},
    {"Int32AboveRange", "thresholdDB", "2147483648", "thresholdDB"},
    {"Int32BelowRange", "thresholdDB", "-2147483649", "thresholdDB"},
    {"UInt16AboveRange", "port", "65536", "port"},
    {"UInt16Negative", "port", "-1", "port"},
    {"UInt64AboveRange", "sequence", "18446744073709551616", "sequence"},
    {"UInt64FarAboveRange", "sequence", "1e30", "sequence"},
    {"UInt64Negative", "sequence", "-1", "sequence"},
    {"UInt64NegativeFraction", "sequence", "-0.5", "sequence"},
    {"Int64AboveRange", "bytes", "9223372036854775808", "bytes"},
    {"Int64BelowRange", "bytes", "-9223372036854775809", "bytes"},
    {"UnknownEnumText", "stage", "\"archived\"", "stage"},
    {"EnumTextInOtherCase", "stage", "\"Setup\"", "stage"},
    {"EnumAsNumber", "stage", "0", "stage"},
    {"UuidWithBraces", "id", "\"{0f8fad5b-d9cb-469f-a165-70867728950e}\"", "id"},
    {"UuidTooShort", "id", "\"0f8fad5b-d9cb-469f-a165-70867728950\"", "id"},
    {"UuidWithoutHyphens", "id", "\"0f8fad5bd9cb469fa16570867728950e00\"", "id"},
    {"UuidNonHex", "id", "\"0f8fad5b-d9cb-469f-a165-70867728950g\"", "id"},
    {"UuidHyphenMisplaced", "id", "\"0f8fad5bd-9cb-469f-a165-70867728950e\"", "id"},
    {"Base64Unpadded", "chunk", "\"AAEC/w\"", "chunk"},
    {"Base64BadCharacter", "chunk", "\"AA*C/w==\"", "chunk"},
    {"Base64UrlAlphabet", "chunk", "\"AAEC_w==\"", "chunk"},
    {"Base64WithNewline", "chunk", "\"AAEC\\n/w==\"", "chunk"},
    {"Base64PaddingInside", "chunk", "\"AA==AA==\"", "chunk"},
    {"DateAsText", "createdAt", "\"2001-01-01T00:00:00Z\"", "createdAt"},
    {"OptionalOfWrongType", "captureID", "42", "captureID"},
    {"OptionalDateAsText", "expiresAt", "\"soon\"", "expiresAt"},
    {"ListAsObject", "names", "{}", "names"},
    {"ListElementOfWrongType", "names", "[\"a\", 1]", "names[1]"},
    {"DictionaryValueOfWrongType", "labels", "{\"a\": 1}", "labels.a"},
    {"DictionaryValueNull", "labels", "{\"a\": null}", "labels.a"},
    {"NestedRecordNotAnObject", "clips", "[1]", "clips[0]"},
    {"NestedRecordMissingKey", "clips", "[{\"id\":1,\"start\":0}]", "clips[0].keep"},
    {"DeeplyNestedKey", "clips", "[{\"id\":1,\"start\":0,\"keep\":true,\"words\":[{\"word\":\"a\",\"start\":0}]}]",
     "clips[0].words[0].end"},
};

// Each instance takes its name from the row's name field, so failures show which case broke.
INSTANTIATE_TEST_SUITE_P(Table, JsonDecodingFailureTest, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(JsonReaderTest, RefusesDocumentsThatAreNotOneValidValue)
{
    // Each document is rejected at parse time: empty or blank text, trailing commas or text, two
    // values, truncation, a number beyond double range, NaN, invalid UTF-8, a lone surrogate
    // escape, single quotes and comments.
    const char* const bad[] = {
        "",
        "   ",
        "{",
        "{\"id\":1,}",
        "{} {}",
        "{}x",
        "[1, 2",
        "{\"a\":1e400}", // beyond double range
        "{\"a\":NaN}",
        "{\"a\":\"\xff\"}", // invalid UTF-8
        "{\"a\":\"\\ud800\"}", // lone surrogate
        "{\"a\":'x'}",
        "/* comment */ {}",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // An explicit length is passed so that the embedded 0xff byte and the exact text, not a
        // NUL-terminated guess, reach the parser.
        EXPECT_THROW(JsonReader::parse(QByteArrayView(text, static_cast<qsizetype>(std::strlen(text)))),
                     DecodingError);
    }
    // A document that is valid JSON but not an object fails as a record.
    for (const char* text : {"[]", "1", "\"text\"", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(JsonReader::decode<Clip>(QByteArray(text)), DecodingError);
    }
    EXPECT_THROW(JsonReader::decode<QList<Clip>>(QByteArray("{}")), DecodingError);
}

TEST(JsonReaderTest, NestingIsBoundedBeforeParsing)
{
    // Builds depth open brackets followed by as many closing ones, for example depth 2 gives
    // "[[]]".
    const auto nested = [](int depth) {
        return QByteArray(depth, '[') + QByteArray(depth, ']');
    };
    // Depth kMaxDepth is accepted and one more is refused, so the limit is inclusive.
    EXPECT_NO_THROW(JsonReader::parse(nested(JsonReader::kMaxDepth)));
    EXPECT_THROW(JsonReader::parse(nested(JsonReader::kMaxDepth + 1)), DecodingError);
    // Far deeper input is refused quickly and without exhausting the stack.
    EXPECT_THROW(JsonReader::parse(QByteArray(10'000'000, '{')), DecodingError);
    // Brackets inside text do not count.
    const QByteArray inText = "[\"" + QByteArray(2000, '[') + "\\\"" + QByteArray(2000, '{') + "\"]";
    EXPECT_NO_THROW(JsonReader::parse(inText));

    // A raw value as deep as parsing allows is written back unchanged.
    const QByteArray deepRecord = QByteArray(R"({"id":1,"start":0,"keep":true,"x":)") + nested(JsonReader::kMaxDepth - 1) + "}";
    const nlohmann::json document = JsonReader::parse(deepRecord);
    JsonWriter writer;
    writer.write("x", JsonReader(document).read<nlohmann::json>("x"));
    // A raw value read at maximum depth has to be written back byte for byte.
    EXPECT_EQ(writer.toBytes(), QByteArray("{\"x\":") + nested(JsonReader::kMaxDepth - 1) + "}");

    // Values built in code are bounded the same way when written.
    nlohmann::ordered_json deep = nlohmann::ordered_json::array();
    for (int i = 0; i < JsonReader::kMaxDepth + 1; ++i)
        deep = nlohmann::ordered_json::array({std::move(deep)});
    EXPECT_THROW(JsonWriter::serialize(deep, JsonFormat()), EncodingError);
}

TEST(JsonReaderTest, IntegersAcceptIntegralSpellingsWithinRange)
{
    struct Case {
        const char* text;
        qint64 expected;
    };
    // Integral values in any spelling are accepted: -0, 3.0, 1e2, -2.5e1 = -25 and 2^53 with a
    // fraction. The most negative qint64 has to survive without going through a double.
    const Case cases[] = {
        {"0", 0}, {"-0", 0}, {"3.0", 3}, {"1e2", 100}, {"-2.5e1", -25}, {"9007199254740992.0", 9007199254740992},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const nlohmann::json document = JsonReader::parse(QByteArray("{\"n\":") + c.text + "}");
        EXPECT_EQ(JsonReader(document).read<qint64>("n"), c.expected);
    }
    const nlohmann::json document = JsonReader::parse(R"({"a":255,"b":-128,"c":4294967295})");
    const JsonReader reader(document);
    EXPECT_EQ(reader.read<quint8>("a"), 255);
    EXPECT_EQ(reader.read<qint8>("b"), -128);
    EXPECT_EQ(reader.read<quint32>("c"), 4294967295u);
    // 255 is too large for qint8, 4294967295 too large for qint32, and -128 is negative for
    // quint16; each refusal is a DecodingError.
    EXPECT_THROW(reader.read<qint8>("a"), DecodingError);
    EXPECT_THROW(reader.read<qint32>("c"), DecodingError);
    EXPECT_THROW(reader.read<quint16>("b"), DecodingError);
}

// ---------------------------------------------------------------------------
// Numbers

struct DoubleCase {
    double value;
    const char* text;
};

TEST(JsonWriterTest, DoublesUseTheShortestExactText)
{
    // Integral doubles have no fraction. 0.0001 is still written plainly while 0.00001 switches to
    // exponent form with a two-digit exponent. 2^53 is written in full, while 2^54 =
    // 18014398509481984 uses e+16.
    const DoubleCase cases[] = {
        {0.0, "0"},
        {-0.0, "-0"},
        {5.0, "5"},
        {-40.0, "-40"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {9007199254740992.0, "9007199254740992"},
        {18014398509481984.0, "1.8014398509481984e+16"},
        {1e300, "1e+300"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {756000000.125, "756000000.125"},
    };
    for (const DoubleCase& c : cases) {
        SCOPED_TRACE(c.text);
        JsonWriter writer;
        writer.write("d", c.value);
        EXPECT_EQ(writer.toBytes(), QByteArray("{\"d\":") + c.text + "}");
        // Each text has to parse back to the same double, so the shortest text is still exact.
        const nlohmann::json document = JsonReader::parse(writer.toBytes());
        const double back = JsonReader(document).read<double>("d");
        EXPECT_EQ(back, c.value);
        if (c.value != 0) { // "-0" reads back as an integer zero, equal but without its sign
            EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << "read back " << back;
        }
    }
}

TEST(JsonWriterTest, RandomDoublesAndDatesRoundTripBitForBit)
{
    // The fixed seed makes any failing bit pattern reproducible from run to run.
    QRandomGenerator random(20260213);
    for (int i = 0; i < 20000; ++i) {
        double value;
        // Random 64-bit patterns reinterpreted as doubles cover subnormals and extreme exponents,
        // which decimal test values rarely reach.
        const quint64 bits = random.generate64();
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value) || value == 0)
            continue;
        JsonWriter writer;
        writer.write("d", value);
        // Dates go through the same number path, so their seconds have to round-trip bit for bit
        // too.
        writer.write("t", Date::fromTimeIntervalSinceReferenceDate(value));
        const nlohmann::json document = JsonReader::parse(writer.toBytes());
        const JsonReader reader(document);
        const double back = reader.read<double>("d");
        const double date = reader.read<Date>("t").timeIntervalSinceReferenceDate();
        ASSERT_EQ(std::memcmp(&back, &value, sizeof back), 0) << writer.toBytes().toStdString();
        ASSERT_EQ(std::memcmp(&date, &value, sizeof date), 0) << writer.toBytes().toStdString();
    }
}

TEST(JsonWriterTest, NonFiniteNumbersFailEncodingNamingTheKey)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double value : {nan, inf, -inf}) {
        JsonWriter writer;
        try {
            // The error names the key that failed. The writer is created per value, so a partly
            // written object is never reused.
            writer.write("start", value);
            FAIL() << "wrote a non-finite number";
        } catch (const EncodingError& error) {
            EXPECT_EQ(error.key(), QStringLiteral("start"));
        }
        EXPECT_THROW(writer.write("createdAt", Date::fromTimeIntervalSinceReferenceDate(value)), EncodingError);
        // ISO output refuses non-finite dates as well, rather than producing text for them.
        EXPECT_THROW(JsonWriter(JsonFormat().withIso8601Dates()).write("at", Date::fromTimeIntervalSinceReferenceDate(value)),
                     EncodingError);
    }

    // Inside a nested record the whole encoding fails and names the path.
    Sample sample = JsonReader::decode<Sample>(QByteArray(kRequiredOnly));
    sample.clips.append(Clip {});
    // The bad value is at clips[1] because a default Clip was appended first at index 0; the path
    // reaches down to the word's end field.
    sample.clips.append(Clip {.id = 2, .start = 0, .keep = true, .flag = {}, .words = QList<Word> {Word {.word = {}, .start = 0, .end = nan, .confidence = {}}}});
    try {
        JsonWriter::encode(sample);
        FAIL() << "encoded a non-finite number";
    } catch (const EncodingError& error) {
        EXPECT_EQ(error.key(), QStringLiteral("clips[1].words[0].end"));
    }

    // A raw value holding a non-finite number fails too.
    Sample raw = JsonReader::decode<Sample>(QByteArray(kRequiredOnly));
    // A raw JSON value holding infinity is refused on encoding just as a typed field is.
    raw.extra = nlohmann::json {{"x", inf}};
    EXPECT_THROW(JsonWriter::encode(raw), EncodingError);
}

// ---------------------------------------------------------------------------
// Output forms

TEST(JsonWriterTest, TextEscapesOnlyWhatJsonNeeds)
{
    const QString text = QStringLiteral("a\"b\\c/d\b\f\n\r\t") + QChar(0x01) + QChar(0x1f) + QChar(0x7f)
        + QStringLiteral("é · \u2028😀");
    JsonWriter writer;
    writer.write("t", text);
    const QByteArray expected = QByteArray(R"({"t":"a\"b\\c\/d\b\f\n\r\t\u0001\u001f)") + '\x7f'
        + QStringLiteral("é · \u2028😀").toUtf8() + "\"}";
    EXPECT_EQ(writer.toBytes(), expected);
    const nlohmann::json document = JsonReader::parse(writer.toBytes());
    // Reading back has to restore the original text, including the surrogate pair for the emoji.
    EXPECT_EQ(JsonReader(document).read<QString>("t"), text);

    // withoutEscapingSlashes leaves "/" as is, which the URL-shaped value shows.
    JsonWriter unescaped(JsonFormat().withoutEscapingSlashes());
    unescaped.write("u", "https://example.invalid/a");
    EXPECT_EQ(unescaped.toBytes(), bytes(R"({"u":"https://example.invalid/a"})"));
}

TEST(JsonWriterTest, PrettySortedFormUsesTwoSpacesAndSpacedColons)
{
    // The pretty form indents by two spaces and separates keys and values with " : ". Empty lists
    // and maps come out as an opening bracket, a blank line and the closing bracket. Sorting is by
    // byte, so "Alpha" precedes "alpha".
    JsonWriter writer(JsonFormat().prettyPrinted().withSortedKeys().withIso8601Dates());
    writer.write("type", "session");
    writer.write("bytes", qint64 {42});
    // 0.75 seconds after the reference date is written in ISO form as whole seconds, so on reading
    // it becomes Date(), and the fraction is lost.
    writer.write("at", Date::fromTimeIntervalSinceReferenceDate(0.75));
    writer.write("empty", QList<QString> {});
    writer.write("none", QMap<QString, QString> {});
    writer.write("list", QList<qint32> {1, 2});
    writer.writeObject("nested", [](JsonWriter& child) {
        child.write("zeta", true);
        child.write("Alpha", QStringLiteral("a/b"));
        child.write("alpha", 1.5);
    });
    const QByteArray expected = bytes("{\n"
                                      "  \"at\" : \"2001-01-01T00:00:00Z\",\n"
                                      "  \"bytes\" : 42,\n"
                                      "  \"empty\" : [\n"
                                      "\n"
                                      "  ],\n"
                                      "  \"list\" : [\n"
                                      "    1,\n"
                                      "    2\n"
                                      "  ],\n"
                                      "  \"nested\" : {\n"
                                      "    \"Alpha\" : \"a\\/b\",\n"
                                      "    \"alpha\" : 1.5,\n"
                                      "    \"zeta\" : true\n"
                                      "  },\n"
                                      "  \"none\" : {\n"
                                      "\n"
                                      "  },\n"
                                      "  \"type\" : \"session\"\n"
                                      "}");
    EXPECT_EQ(writer.toBytes(), expected);

    // The same record read back with ISO dates.
    const nlohmann::json document = JsonReader::parse(expected);
    // The date form is chosen when the reader is created, and readers for nested objects keep it.
    const JsonReader reader(document, JsonDateForm::iso8601);
    EXPECT_EQ(reader.read<Date>("at"), Date());
    // object() returns a reader for a nested object, through which its fields are read.
    EXPECT_EQ(reader.object("nested").read<double>("alpha"), 1.5);
    // A number where ISO text is expected fails.
    const nlohmann::json numeric = JsonReader::parse(R"({"at":0})");
    // In ISO mode a numeric date is a decoding error, not a silently accepted number.
    EXPECT_THROW(JsonReader(numeric, JsonDateForm::iso8601).read<Date>("at"), DecodingError);
}

TEST(JsonWriterTest, CanonicalFormsSortByBytesWithAndWithoutEscapedSlashes)
{
    // Written in another order than sorted; "/" appears in the Base64 nonce.
    const auto build = [](JsonWriter& w) {
        // Thirty-two 0xff bytes encode to Base64 that is mostly "/", so the escaped form doubles
        // those characters.
        w.write("senderNonce", QByteArray(32, '\xff'));
        w.write("sender", "B/device");
        w.write("receiverNonce", QByteArray(32, '\0'));
        w.write("receiver", QStringLiteral("Ä"));
        w.write("protocol", "label-for-tests-1");
        w.write("issuedAt", qint64 {-17});
    };
    JsonWriter escaped(JsonFormat().withSortedKeys());
    build(escaped);
    EXPECT_EQ(escaped.toBytes(),
              QByteArray(R"({"issuedAt":-17,"protocol":"label-for-tests-1","receiver":")") + QStringLiteral("Ä").toUtf8()
                  + R"(","receiverNonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","sender":"B\/device",)"
                    R"("senderNonce":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8="})");

    JsonWriter plain(JsonFormat().withSortedKeys().withoutEscapingSlashes());
    build(plain);
    EXPECT_EQ(plain.toBytes(),
              QByteArray(R"({"issuedAt":-17,"protocol":"label-for-tests-1","receiver":")") + QStringLiteral("Ä").toUtf8()
                  + R"(","receiverNonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","sender":"B/device",)"
                    R"("senderNonce":"//////////////////////////////////////////8="})");

    // Upper-case keys sort before lower-case ones, shorter prefixes first.
    JsonWriter order(JsonFormat().withSortedKeys());
    // Byte order puts "B" (0x42) before "a" (0x61), and "a1" before "ab" because '1' is 0x31. "é"
    // starts with the UTF-8 byte 0xC3, which sorts after every ASCII key.
    for (const char* key : {"b", "a", "B", "ab", "a1", "é"})
        order.write(key, true);
    EXPECT_EQ(order.toBytes(), QByteArray(R"({"B":true,"a":true,"a1":true,"ab":true,"b":true,")") + QStringLiteral("é").toUtf8() + R"(":true})");
}

TEST(JsonWriterTest, WritingAKeyAgainReplacesItInPlace)
{
    // A key written again keeps its first position and takes the last value: "a" stays first with
    // 3.
    JsonWriter writer;
    writer.write("a", 1);
    writer.write("b", 2);
    writer.write("a", 3);
    EXPECT_EQ(writer.toBytes(), bytes(R"({"a":3,"b":2})"));
}

// Objects of every size come out as the ordered object that inserts by key
// (first place kept, last value wins) writes them: around the size where the
// writer starts keeping positions, and far beyond it, with keys written again
// early, late and many times, and for maps encoded as dictionaries.
TEST(JsonWriterTest, LargeObjectsWriteTheSameBytesAsInsertionByKey)
{
    // Sizes 15, 16 and 17 sit around the point where the writer changes how it tracks key
    // positions, and 0 and 1000 cover the ends.
    for (const int size : {0, 1, 15, 16, 17, 40, 1000}) {
        SCOPED_TRACE(size);
        JsonWriter writer;
        nlohmann::ordered_json expected = nlohmann::ordered_json::object();
        QMap<QString, int> map;
        nlohmann::ordered_json expectedMap = nlohmann::ordered_json::object();
        for (int i = 0; i < size; ++i) {
            // Every third write names a key written before (the first, or one
            // seven places back); the rest are new and not in sorted order.
            const int name = i % 3 == 2 ? (i % 2 ? 0 : std::max(0, i - 7)) : (i * 7919) % 100003;
            const std::string key = "k" + std::to_string(name);
            writer.write(key, i);
            // ordered_json's operator[] keeps a key's first position and overwrites its value,
            // which is the behaviour the writer has to match.
            expected[key] = i;
            map.insert(QString::fromStdString(key), i);
        }
        // The dictionary's keys in ascending byte order.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            expectedMap[it.key().toStdString()] = it.value();
        writer.write("map", map);
        expected["map"] = expectedMap;
        // The reference bytes come from serialize applied to the ordered document, with the same
        // default format.
        EXPECT_EQ(writer.toBytes(), JsonWriter::serialize(expected, JsonFormat()));
    }
}

TEST(JsonDatesTest, DatesAreNumbersUnlessTheFormatSaysIso)
{
    const Date date = Date::fromTimeIntervalSince1970(1700000000.5);
    JsonWriter numbers;
    numbers.write("at", date);
    // Numeric dates count seconds from the reference date: 1700000000.5 − 978307200 = 721692800.5.
    EXPECT_EQ(numbers.toBytes(), bytes(R"({"at":721692800.5})"));

    JsonWriter iso(JsonFormat().withIso8601Dates());
    iso.write("at", date);
    // ISO text holds whole seconds only; the .5 is dropped.
    EXPECT_EQ(iso.toBytes(), bytes(R"({"at":"2023-11-14T22:13:20Z"})"));

    // Nested records and lists follow the format of the outer encoding.
    struct Stamp {
        QList<Date> at;
        static Stamp fromJson(const JsonReader& r) { return Stamp {r.read<QList<Date>>("at")}; }
        void toJson(JsonWriter& w) const { w.write("at", at); }
    };
    const QList<Stamp> stamps {Stamp {{date, Date()}}};
    // The ISO date form passed to encode also applies to dates inside nested records and lists.
    const QByteArray isoList = JsonWriter::encode(stamps, JsonFormat().withIso8601Dates().withSortedKeys());
    EXPECT_EQ(isoList, bytes(R"([{"at":["2023-11-14T22:13:20Z","2001-01-01T00:00:00Z"]}])"));
    const QList<Stamp> back = JsonReader::decode<QList<Stamp>>(isoList, JsonDateForm::iso8601);
    // The value read back is the whole second 1700000000, since ISO text carried no fraction.
    EXPECT_EQ(back[0].at[0], Date::fromTimeIntervalSince1970(1700000000));
    // Decoding ISO text with the default numeric date form fails, because the reader expects
    // numbers.
    EXPECT_THROW(JsonReader::decode<QList<Stamp>>(isoList), DecodingError);

    // Years outside 0001...9999 cannot be written as ISO text.
    EXPECT_THROW(iso.write("far", Date::fromTimeIntervalSinceReferenceDate(1e12)), EncodingError);
}

TEST(JsonEnumTest, RawValuesConvertExactly)
{
    EXPECT_EQ(rawValue(Stage::exported), QStringLiteral("exported"));
    EXPECT_EQ(fromRawValue<Stage>(u"recording"), Stage::recording);
    EXPECT_FALSE(fromRawValue<Stage>(u"Recording").has_value());
    EXPECT_FALSE(fromRawValue<Stage>(u"").has_value());
    // An enumerator outside the table has empty text, but writing it throws instead of emitting an
    // empty string.
    EXPECT_EQ(rawValue(static_cast<Stage>(99)), QString());
    JsonWriter writer;
    EXPECT_THROW(writer.write("stage", static_cast<Stage>(99)), EncodingError);
}

TEST(JsonReaderTest, ObjectsReadByHand)
{
    const nlohmann::json document
        = JsonReader::parse(R"({"setting":{"exposure":{"iso":100,"duration":0.01}},"other":null,"bad":3})");
    const JsonReader reader(document);
    const JsonReader exposure = reader.object("setting").object("exposure");
    EXPECT_EQ(exposure.read<double>("iso"), 100.0);
    // A nested reader's path joins the keys it was reached through with dots; errors inside it
    // prefix that path.
    EXPECT_EQ(exposure.path(), QStringLiteral("setting.exposure"));
    // optionalObject treats null and absence alike, and contains also reports false for a null
    // value, but a non-object value still throws.
    EXPECT_FALSE(reader.optionalObject("other").has_value());
    EXPECT_FALSE(reader.optionalObject("missing").has_value());
    EXPECT_FALSE(reader.contains("other"));
    EXPECT_TRUE(reader.contains("bad"));
    EXPECT_THROW(reader.optionalObject("bad"), DecodingError);
    try {
        exposure.read<QString>("mode");
        FAIL();
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.key(), QStringLiteral("setting.exposure.mode"));
    }
    try {
        // fail raises a DecodingError for the given key with the supplied text added to its
        // message.
        reader.fail("bad", QStringLiteral("not allowed here"));
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.key(), QStringLiteral("bad"));
        EXPECT_TRUE(error.message().contains(QStringLiteral("not allowed here")));
    }
}

TEST(JsonReaderTest, ErrorsNeverQuoteTheOffendingValue)
{
    const QByteArray secret = "s3cr3t-token-value";
    // One input fails on the value (an unknown enum text), the other on parsing (an unterminated
    // string). Neither message nor what() may contain the value's text.
    for (const QByteArray& input : {QByteArray("{\"stage\":\"" + secret + "\"}"), QByteArray("{\"x\":\"" + secret)}) {
        try {
            const nlohmann::json document = JsonReader::parse(input);
            JsonReader(document).read<Stage>("stage");
            FAIL();
        } catch (const DecodingError& error) {
            EXPECT_FALSE(error.message().contains(QString::fromLatin1(secret)));
            EXPECT_FALSE(QByteArray(error.what()).contains(secret));
        }
    }
}

} // namespace
} // namespace kavro
