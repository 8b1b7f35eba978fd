#pragma once

// Record coding: every JSON record of the application is read through a
// JsonReader and written through a JsonWriter, field by field.
//
//   struct ReviewClip {
//       qint64 id = 0;
//       double start = 0;
//       QString transcript;
//       std::optional<QString> flag;
//       std::optional<QList<PhoneAutoEditWord>> words;      // itself a record
//
//       static ReviewClip fromJson(const JsonReader& r)
//       {
//           ReviewClip c;
//           c.id = r.read<qint64>("id");                       // required: missing -> DecodingError
//           c.start = r.read<double>("start");
//           c.transcript = r.read<QString>("transcript");
//           c.flag = r.readOptional<QString>("flag");          // missing or null -> nullopt
//           c.words = r.readOptional<QList<PhoneAutoEditWord>>("words");
//           return c;
//       }
//       void toJson(JsonWriter& w) const
//       {
//           w.write("id", id);
//           w.write("start", start);                           // non-finite -> EncodingError
//           w.write("transcript", transcript);
//           w.write("flag", flag);                             // std::nullopt -> key left out
//           w.write("words", words);
//       }
//   };
//
//   QByteArray bytes = JsonWriter::encode(clips);                   // QList<ReviewClip>, compact
//   auto clips = JsonReader::decode<QList<ReviewClip>>(bytes);      // throws DecodingError
//
// String enumerations are coded by their raw text. Give the enum a table next
// to its declaration (found by argument-dependent lookup, also for enums nested
// in a class) and read/write it like any other value:
//
//   enum class Stage { setup, recording, editing, exported };
//   constexpr auto rawValueTable(Stage)
//   {
//       return std::to_array<RawValue<Stage>>({{Stage::setup, "setup"}, {Stage::recording, "recording"},
//                                             {Stage::editing, "editing"}, {Stage::exported, "exported"}});
//   }
//   ... rawValue(Stage::editing) == "editing"; fromRawValue<Stage>(u"editing") == Stage::editing;
//   ... r.read<Stage>("stage"): any other text (also another letter case) fails the record.
//
// Value types and their JSON form (JsonCoder<T>; specialise it for a type of
// your own that is not a record):
//   QString                      text
//   bool                         true / false
//   qint32, qint64, quint16, quint64 ... (every integer type)
//                                an exact integer: a fractional number, a value out of the
//                                type's range (negative for unsigned types) fails; an integral
//                                number written with a fraction or exponent ("3.0", "1e2") is
//                                accepted up to 2^53
//   double                       any number; written in the shortest form that reads back
//                                exactly, integral values without ".0"; non-finite fails encoding
//   Date                         seconds since 2001-01-01 as a number, or ISO-8601 text
//                                "YYYY-MM-DDTHH:MM:SSZ" when the format says so (JsonDateForm)
//   QUuid                        36 characters, written upper case, read in either case, no braces
//   QByteArray                   standard padded Base64; anything else fails
//   enum with rawValueTable      its raw text
//   record (fromJson / toJson)   nested object
//   QList<T>                     array
//   QMap<QString,T>, QHash<QString,T>   object keyed by text
//   nlohmann::json               any JSON value, kept as it is
//
// Output forms (JsonFormat):
//   JsonFormat()                                  compact, keys in writing order, "/" written as
//                                                 "\/", dates as numbers: files and peer messages
//   JsonFormat().prettyPrinted().withSortedKeys().withIso8601Dates()
//                                                 two-space indent, `"key" : value`, sorted keys
//   JsonFormat().withSortedKeys().withIso8601Dates()       sorted, compact, ISO dates
//   JsonFormat().withSortedKeys()                 canonical transcript ("/" escaped)
//   JsonFormat().withSortedKeys().withoutEscapingSlashes() canonical statement ("/" as is)
// Keys sort by their UTF-8 bytes. Text is written as UTF-8; only the quotation
// mark, the backslash, control characters and (unless turned off) "/" are escaped.
//
// Reading: unknown keys are ignored; a null value counts as absent; a missing
// required key, a value of the wrong type or an unknown enumeration text throws
// DecodingError naming the key as a path ("clips[2].start"). Parsing refuses
// input nested deeper than JsonReader::kMaxDepth before building anything.
// Error texts never quote the offending value (it may be a secret).

#include "base/Date.h"
#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QByteArrayView>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringView>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kavro {

// ---------------------------------------------------------------------------
// Raw values of string enumerations

template <typename E>
struct RawValue {
    E value;
    const char* text;
};

template <typename E>
concept RawValueEnum = std::is_enum_v<E> && requires(E e) {
    { rawValueTable(e) };
};

// The raw text of a case (empty for a value that is not in the table).
template <RawValueEnum E>
QString rawValue(E value)
{
    for (const auto& entry : rawValueTable(value)) {
        if (entry.value == value)
            return QString::fromLatin1(entry.text);
    }
    return QString();
}

// The case whose raw text is exactly `text`, or nothing.
template <RawValueEnum E>
std::optional<E> fromRawValue(QStringView text)
{
    for (const auto& entry : rawValueTable(E {})) {
        if (text == QLatin1String(entry.text))
            return entry.value;
    }
    return std::nullopt;
}

template <RawValueEnum E>
std::optional<E> fromRawValueUtf8(std::string_view text)
{
    for (const auto& entry : rawValueTable(E {})) {
        if (text == std::string_view(entry.text))
            return entry.value;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Formats

enum class JsonDateForm {
    referenceSeconds, // a number: seconds since 2001-01-01 00:00:00 UTC
    iso8601, // text "YYYY-MM-DDTHH:MM:SSZ", whole seconds
};

struct JsonFormat {
    bool pretty = false;
    bool sortedKeys = false;
    bool escapeSlashes = true;
    JsonDateForm dates = JsonDateForm::referenceSeconds;

    constexpr JsonFormat prettyPrinted() const
    {
        JsonFormat f = *this;
        f.pretty = true;
        return f;
    }
    constexpr JsonFormat withSortedKeys() const
    {
        JsonFormat f = *this;
        f.sortedKeys = true;
        return f;
    }
    constexpr JsonFormat withoutEscapingSlashes() const
    {
        JsonFormat f = *this;
        f.escapeSlashes = false;
        return f;
    }
    constexpr JsonFormat withIso8601Dates() const
    {
        JsonFormat f = *this;
        f.dates = JsonDateForm::iso8601;
        return f;
    }
};

// ---------------------------------------------------------------------------
// Where a value sits in a document, for error keys. Cheap to pass around: the
// path text is only built when it is needed.

class JsonContext {
public:
    JsonContext(JsonDateForm dates, const QString* base, std::string_view key, qsizetype index = -1)
        : m_dates(dates)
        , m_base(base)
        , m_key(key)
        , m_index(index)
    {
    }

    JsonDateForm dates() const { return m_dates; }
    // "a.b[3].c"
    QString path() const;

    [[noreturn]] void decodingFailed(const QString& detail) const;
    [[noreturn]] void encodingFailed(const QString& detail) const;

private:
    JsonDateForm m_dates;
    const QString* m_base;
    std::string_view m_key;
    qsizetype m_index;
};

// JsonCoder<T> reads and writes one value of type T:
//   static T decode(const nlohmann::json& value, const JsonContext& at);
//   static nlohmann::ordered_json encode(const T& value, const JsonContext& at);
template <typename T>
struct JsonCoder;

class JsonReader;
class JsonWriter;

template <typename T>
concept JsonDecodableRecord = requires(const JsonReader& reader) {
    { T::fromJson(reader) } -> std::same_as<T>;
};

template <typename T>
concept JsonEncodableRecord = requires(const T& value, JsonWriter& writer) { value.toJson(writer); };

template <typename T>
concept JsonInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>
    && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>
    && !std::same_as<T, wchar_t>;

// ---------------------------------------------------------------------------
// Reading

class JsonReader {
public:
    // Deepest nesting of arrays and objects that parse() accepts.
    static constexpr int kMaxDepth = 512;

    // Reads the fields of `object` (which must be a JSON object and outlive
    // the reader). `path` prefixes the keys named in errors.
    explicit JsonReader(const nlohmann::json& object, JsonDateForm dates = JsonDateForm::referenceSeconds,
                        QString path = {});

    // Parses a whole document; throws DecodingError for anything that is not
    // exactly one JSON value (surrounding whitespace allowed), for invalid
    // UTF-8, numbers out of double range or nesting deeper than kMaxDepth.
    static nlohmann::json parse(QByteArrayView bytes);

    // Parses `bytes` and decodes the document as T (a record, a QList of
    // records, ...). Throws DecodingError.
    template <typename T>
    static T decode(QByteArrayView bytes, JsonDateForm dates = JsonDateForm::referenceSeconds)
    {
        const nlohmann::json document = parse(bytes);
        return JsonCoder<T>::decode(document, JsonContext(dates, nullptr, {}));
    }

    // True when the key is present with a value other than null.
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    template <typename T>
    T read(std::string_view key) const
    {
        const nlohmann::json* value = find(key);
        const JsonContext at = context(key);
        if (!value)
            at.decodingFailed(QStringLiteral("a required value is missing"));
        return JsonCoder<T>::decode(*value, at);
    }

    template <typename T>
    std::optional<T> readOptional(std::string_view key) const
    {
        const nlohmann::json* value = find(key);
        if (!value)
            return std::nullopt;
        return JsonCoder<T>::decode(*value, context(key));
    }

    // A nested object read by hand (for shapes that are not records of their own).
    JsonReader object(std::string_view key) const;
    std::optional<JsonReader> optionalObject(std::string_view key) const;

    const nlohmann::json& json() const { return *m_object; }
    JsonDateForm dates() const { return m_dates; }
    const QString& path() const { return m_path; }

    // Fails the record over a check of its own, naming `key`.
    [[noreturn]] void fail(std::string_view key, const QString& detail) const;

private:
    const nlohmann::json* find(std::string_view key) const;
    JsonContext context(std::string_view key) const { return JsonContext(m_dates, &m_path, key); }

    const nlohmann::json* m_object;
    JsonDateForm m_dates;
    QString m_path;
};

// ---------------------------------------------------------------------------
// Writing

class JsonWriter {
public:
    // An empty object; `format.dates` decides how Date fields are written.
    explicit JsonWriter(JsonFormat format = {}, QString path = {});

    // Encodes `value` (a record, a QList of records, ...) in `format`.
    // Throws EncodingError.
    template <typename T>
    static QByteArray encode(const T& value, const JsonFormat& format = {})
    {
        return serialize(JsonCoder<T>::encode(value, JsonContext(format.dates, nullptr, {})), format);
    }

    // Writes a built value in `format` (layout, key order and escaping; dates
    // were decided when the value was built). Throws EncodingError for a
    // non-finite number or nesting deeper than JsonReader::kMaxDepth.
    static QByteArray serialize(const nlohmann::ordered_json& value, const JsonFormat& format);

    template <typename T>
    void write(std::string_view key, const T& value)
    {
        set(key, JsonCoder<T>::encode(value, context(key)));
    }

    // An absent optional value leaves the key out (never null).
    template <typename T>
    void write(std::string_view key, const std::optional<T>& value)
    {
        if (value)
            write(key, *value);
    }

    void write(std::string_view key, const char* text) { write(key, QString::fromUtf8(text)); }

    // A nested object written by hand: build(JsonWriter&) fills it.
    template <typename Build>
    void writeObject(std::string_view key, Build&& build)
    {
        JsonWriter child(m_format, context(key).path());
        std::forward<Build>(build)(child);
        set(key, std::move(child).take());
    }

    const JsonFormat& format() const { return m_format; }
    const nlohmann::ordered_json& json() const { return m_object; }
    nlohmann::ordered_json take() && { return std::move(m_object); }
    // The object written so far, in this writer's format.
    QByteArray toBytes() const { return serialize(m_object, m_format); }

private:
    // Appends the member, or replaces the value of a key written before in
    // its first place. Constant time per member: the ordered object's own
    // insertion searches all members, which made large objects quadratic.
    void set(std::string_view key, nlohmann::ordered_json value);
    JsonContext context(std::string_view key) const { return JsonContext(m_format.dates, &m_path, key); }

    nlohmann::ordered_json m_object;
    JsonFormat m_format;
    QString m_path;
    // Where each key stands among the members; built once the object is
    // large enough that a search of the members costs more.
    std::unordered_map<std::string, std::size_t> m_positions;
};

// ---------------------------------------------------------------------------
// Coders

namespace json_detail {
// Appends a member to an ordered object without looking for `key` among the
// members before it: the caller knows it is not there.
void appendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);
std::int64_t decodeSigned(const nlohmann::json& value, const JsonContext& at, std::int64_t min, std::int64_t max);
std::uint64_t decodeUnsigned(const nlohmann::json& value, const JsonContext& at, std::uint64_t max);
void requireObject(const nlohmann::json& value, const JsonContext& at);
void requireArray(const nlohmann::json& value, const JsonContext& at);
const std::string& requireString(const nlohmann::json& value, const JsonContext& at);
} // namespace json_detail

template <>
struct JsonCoder<QString> {
    static QString decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(const QString& value, const JsonContext& at);
};

template <>
struct JsonCoder<bool> {
    static bool decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(bool value, const JsonContext& at);
};

template <>
struct JsonCoder<double> {
    static double decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(double value, const JsonContext& at);
};

template <>
struct JsonCoder<Date> {
    static Date decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(Date value, const JsonContext& at);
};

template <>
struct JsonCoder<QUuid> {
    static QUuid decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(const QUuid& value, const JsonContext& at);
};

template <>
struct JsonCoder<QByteArray> {
    static QByteArray decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(const QByteArray& value, const JsonContext& at);
};

template <>
struct JsonCoder<nlohmann::json> {
    static nlohmann::json decode(const nlohmann::json& value, const JsonContext& at);
    static nlohmann::ordered_json encode(const nlohmann::json& value, const JsonContext& at);
};

template <JsonInteger I>
struct JsonCoder<I> {
    static I decode(const nlohmann::json& value, const JsonContext& at)
    {
        if constexpr (std::is_signed_v<I>) {
            return static_cast<I>(json_detail::decodeSigned(value, at, std::numeric_limits<I>::min(),
                                                             std::numeric_limits<I>::max()));
        } else {
            return static_cast<I>(json_detail::decodeUnsigned(value, at, std::numeric_limits<I>::max()));
        }
    }
    static nlohmann::ordered_json encode(I value, const JsonContext&)
    {
        if constexpr (std::is_signed_v<I>)
            return nlohmann::ordered_json(static_cast<std::int64_t>(value));
        else
            return nlohmann::ordered_json(static_cast<std::uint64_t>(value));
    }
};

template <RawValueEnum E>
struct JsonCoder<E> {
    static E decode(const nlohmann::json& value, const JsonContext& at)
    {
        const std::optional<E> result = fromRawValueUtf8<E>(json_detail::requireString(value, at));
        if (!result)
            at.decodingFailed(QStringLiteral("the text names no known case"));
        return *result;
    }
    static nlohmann::ordered_json encode(E value, const JsonContext& at)
    {
        for (const auto& entry : rawValueTable(value)) {
            if (entry.value == value)
                return nlohmann::ordered_json(std::string(entry.text));
        }
        at.encodingFailed(QStringLiteral("the value names no known case"));
    }
};

template <typename T>
    requires JsonDecodableRecord<T> || JsonEncodableRecord<T>
struct JsonCoder<T> {
    static T decode(const nlohmann::json& value, const JsonContext& at)
        requires JsonDecodableRecord<T>
    {
        json_detail::requireObject(value, at);
        const JsonReader reader(value, at.dates(), at.path());
        return T::fromJson(reader);
    }
    static nlohmann::ordered_json encode(const T& value, const JsonContext& at)
        requires JsonEncodableRecord<T>
    {
        JsonWriter writer(JsonFormat { .dates = at.dates() }, at.path());
        value.toJson(writer);
        return std::move(writer).take();
    }
};

template <typename T>
struct JsonCoder<QList<T>> {
    static QList<T> decode(const nlohmann::json& value, const JsonContext& at)
    {
        json_detail::requireArray(value, at);
        const QString path = at.path();
        QList<T> result;
        result.reserve(static_cast<qsizetype>(value.size()));
        qsizetype index = 0;
        for (const auto& element : value) {
            result.append(JsonCoder<T>::decode(element, JsonContext(at.dates(), &path, {}, index)));
            ++index;
        }
        return result;
    }
    static nlohmann::ordered_json encode(const QList<T>& value, const JsonContext& at)
    {
        const QString path = at.path();
        nlohmann::ordered_json result = nlohmann::ordered_json::array();
        qsizetype index = 0;
        for (const T& element : value) {
            result.push_back(JsonCoder<T>::encode(element, JsonContext(at.dates(), &path, {}, index)));
            ++index;
        }
        return result;
    }
};

namespace json_detail {
template <typename Map, typename T>
Map decodeDictionary(const nlohmann::json& value, const JsonContext& at)
{
    requireObject(value, at);
    const QString path = at.path();
    Map result;
    for (auto it = value.begin(); it != value.end(); ++it) {
        result.insert(QString::fromStdString(it.key()),
                      JsonCoder<T>::decode(it.value(), JsonContext(at.dates(), &path, it.key())));
    }
    return result;
}

template <typename T, typename Map>
nlohmann::ordered_json encodeDictionary(const Map& value, const JsonContext& at)
{
    const QString path = at.path();
    // Keys in ascending order whatever the container, so equal maps give equal bytes.
    QList<QString> keys = value.keys();
    std::sort(keys.begin(), keys.end());
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    for (const QString& key : keys) {
        const std::string utf8 = key.toStdString();
        // Sorted keys of a map are distinct.
        nlohmann::ordered_json encoded = JsonCoder<T>::encode(value.value(key), JsonContext(at.dates(), &path, utf8));
        appendMember(result, utf8, std::move(encoded));
    }
    return result;
}
} // namespace json_detail

template <typename T>
struct JsonCoder<QMap<QString, T>> {
    static QMap<QString, T> decode(const nlohmann::json& value, const JsonContext& at)
    {
        return json_detail::decodeDictionary<QMap<QString, T>, T>(value, at);
    }
    static nlohmann::ordered_json encode(const QMap<QString, T>& value, const JsonContext& at)
    {
        return json_detail::encodeDictionary<T>(value, at);
    }
};

template <typename T>
struct JsonCoder<QHash<QString, T>> {
    static QHash<QString, T> decode(const nlohmann::json& value, const JsonContext& at)
    {
        return json_detail::decodeDictionary<QHash<QString, T>, T>(value, at);
    }
    static nlohmann::ordered_json encode(const QHash<QString, T>& value, const JsonContext& at)
    {
        return json_detail::encodeDictionary<T>(value, at);
    }
};

} // namespace kavro
