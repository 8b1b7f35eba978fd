/*
 * Parses, checks and writes the JSON that records are coded through. Reading runs parse() (a
 * bracket-depth scan, then nlohmann parsing), then JsonReader lookups that hand each present value
 * and a JsonContext to a JsonCoder decode, which throws DecodingError naming the path the context
 * builds. Writing goes the other way: coders return ordered_json values, and JsonWriter::set
 * places them in its object in first-write order. serialize() then walks the finished tree with a
 * Serializer that applies layout, key order and slash escaping itself. The integer helpers accept
 * a number only when it is exact and inside the target range.
 */
#include "base/Json.h"

#include "base/UuidText.h"

#include <charconv>
#include <cmath>
#include <numeric>
#include <vector>

namespace kavro {

// ---------------------------------------------------------------------------
// JsonContext

QString JsonContext::path() const
{
    // The base is held by pointer, so the path text is built only here, on demand; a context
    // without a base starts empty.
    QString result = m_base ? *m_base : QString();
    // An index wins over the key: base "clips" and index 2 give "clips[2]", and key "start" on
    // base "clips[2]" gives "clips[2].start"; with neither, the base alone is returned.
    if (m_index >= 0) {
        result += QLatin1Char('[') + QString::number(m_index) + QLatin1Char(']');
    } else if (!m_key.empty()) {
        // No dot before the first key, so a top-level key "id" reads "id", not ".id".
        if (!result.isEmpty())
            result += QLatin1Char('.');
        result += QString::fromUtf8(m_key.data(), static_cast<qsizetype>(m_key.size()));
    }
    return result;
}

// Both failure helpers throw and never return, which lets callers such as read() use them where a
// return would otherwise be needed.
void JsonContext::decodingFailed(const QString& detail) const
{
    throw DecodingError(detail, path());
}

void JsonContext::encodingFailed(const QString& detail) const
{
    throw EncodingError(detail, path());
}

// ---------------------------------------------------------------------------
// JsonReader

JsonReader::JsonReader(const nlohmann::json& object, JsonDateForm dates, QString path)
    : m_object(&object)
    , m_dates(dates)
    , m_path(std::move(path))
{
    // The reader keeps a pointer to `object`, so it must outlive the reader; a non-object fails
    // here with the reader's own path, before any key is read.
    if (!object.is_object())
        throw DecodingError(QStringLiteral("expected an object"), m_path);
}

namespace {

// Depth of the deepest array or object in `bytes`, stopping early once it
// passes `limit`. Brackets inside strings do not count.
int nestingDepth(QByteArrayView bytes, int limit)
{
    // `depth` is the current level and `deepest` the maximum seen; only an opening bracket that
    // sets a new maximum is compared with `limit`.
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        // Inside a string only the closing quote matters; `escaped` makes the byte after a
        // backslash inert, so in "a\"[" the bracket stays inside the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                // Stops at the first level past the limit: with limit 512, the 513th nested "["
                // returns 513 without reading the rest.
                if (deepest > limit)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

} // namespace

nlohmann::json JsonReader::parse(QByteArrayView bytes)
{
    // The scan runs before nlohmann builds anything, so over-deep input is refused before the
    // parser recurses into it; the error has no path because no key is involved yet.
    if (nestingDepth(bytes, kMaxDepth) > kMaxDepth)
        throw DecodingError(QStringLiteral("the data is nested too deeply"));
    nlohmann::json document;
    try {
        // With exceptions off, a syntax error yields a discarded value instead of throwing; the
        // catch maps any exception the library still raises to the same state, so both end in the
        // one "not valid JSON" error.
        document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    } catch (const nlohmann::json::exception&) {
        document = nlohmann::json(nlohmann::json::value_t::discarded);
    }
    if (document.is_discarded())
        throw DecodingError(QStringLiteral("the data is not valid JSON"));
    return document;
}

// A key present with null is reported as absent, which makes readOptional give nullopt and read()
// fail for "flag": null.
const nlohmann::json* JsonReader::find(std::string_view key) const
{
    const auto it = m_object->find(key);
    if (it == m_object->end() || it->is_null())
        return nullptr;
    // The pointer points into m_object's tree and is valid only as long as that tree.
    return &*it;
}

JsonReader JsonReader::object(std::string_view key) const
{
    const nlohmann::json* value = find(key);
    // The context is built before the missing check so the missing-value error and the type error
    // name the same path, e.g. "settings.audio".
    const JsonContext at = context(key);
    if (!value)
        at.decodingFailed(QStringLiteral("a required value is missing"));
    json_detail::requireObject(*value, at);
    // The child reader's path is this key's full path, so failures inside it read like
    // "settings.audio.rate".
    return JsonReader(*value, m_dates, at.path());
}

std::optional<JsonReader> JsonReader::optionalObject(std::string_view key) const
{
    // Absent or null gives nullopt, but a present value that is not an object still fails.
    const nlohmann::json* value = find(key);
    if (!value)
        return std::nullopt;
    const JsonContext at = context(key);
    json_detail::requireObject(*value, at);
    return JsonReader(*value, m_dates, at.path());
}

// Lets a record reject a value that decoded fine, such as a failed cross-field check, with the
// same path format as built-in failures.
void JsonReader::fail(std::string_view key, const QString& detail) const
{
    context(key).decodingFailed(detail);
}

// ---------------------------------------------------------------------------
// JsonWriter

JsonWriter::JsonWriter(JsonFormat format, QString path)
    : m_object(nlohmann::ordered_json::object())
    , m_format(format)
    , m_path(std::move(path))
{
}

namespace {
// Below this many members a search is cheaper than keeping positions.
constexpr std::size_t kIndexedMembers = 16;
} // namespace

void JsonWriter::set(std::string_view key, nlohmann::ordered_json value)
{
    // The members as the list they are (the ordered object's own [] looks a key up).
    auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
        m_object.get_ref<nlohmann::ordered_json::object_t&>());
    // The index is built once, on the first set() call that finds at least kIndexedMembers members
    // (the 17th write); from then on each new key is entered in it.
    if (m_positions.empty() && members.size() >= kIndexedMembers) {
        m_positions.reserve(members.size() * 2);
        for (std::size_t i = 0; i < members.size(); ++i)
            m_positions.emplace(members[i].first, i);
    }
    // Small objects: a linear search replaces an existing key's value in place, keeping its first
    // position; an unknown key falls through to the append.
    if (m_positions.empty()) {
        for (auto& member : members) {
            if (member.first == key) {
                member.second = std::move(value);
                return;
            }
        }
    } else if (const auto found = m_positions.find(std::string(key)); found != m_positions.end()) {
        members[found->second].second = std::move(value);
        return;
    } else {
        // The new key's position is the current size, which is exactly the index appendMember is
        // about to give it.
        m_positions.emplace(std::string(key), members.size());
    }
    // Every path reaching here has found the key absent, so appending without another search keeps
    // keys unique.
    json_detail::appendMember(m_object, std::string(key), std::move(value));
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Builds the whole output in one std::string; value() dispatches on type and recurses through
// array() and object(), passing depth down for the limit and the indentation.
class Serializer {
public:
    explicit Serializer(const JsonFormat& format)
        : m_format(format)
    {
    }

    void value(const nlohmann::ordered_json& v, int depth)
    {
        // The root is depth 0 and each array or object adds one for its elements, so a value 513
        // containers down throws.
        if (depth > JsonReader::kMaxDepth)
            throw EncodingError(QStringLiteral("the value is nested too deeply"));
        switch (v.type()) {
        case nlohmann::ordered_json::value_t::null:
            m_out += "null";
            break;
        case nlohmann::ordered_json::value_t::boolean:
            m_out += v.get<bool>() ? "true" : "false";
            break;
        case nlohmann::ordered_json::value_t::number_integer:
            integer(v.get<std::int64_t>());
            break;
        case nlohmann::ordered_json::value_t::number_unsigned:
            integer(v.get<std::uint64_t>());
            break;
        case nlohmann::ordered_json::value_t::number_float:
            number(v.get<double>());
            break;
        case nlohmann::ordered_json::value_t::string:
            string(v.get_ref<const std::string&>());
            break;
        case nlohmann::ordered_json::value_t::array:
            array(v, depth);
            break;
        case nlohmann::ordered_json::value_t::object:
            object(v, depth);
            break;
        // Binary and discarded values have no JSON text, so they fail rather than being written.
        case nlohmann::ordered_json::value_t::binary:
        case nlohmann::ordered_json::value_t::discarded:
            throw EncodingError(QStringLiteral("the value cannot be written as JSON"));
        }
    }

    std::string take() { return std::move(m_out); }

private:
    template <typename I>
    void integer(I n)
    {
        // 24 bytes hold any 64-bit integer: at most 20 digits plus a sign.
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
        m_out.append(buffer, result.ptr);
    }

    // The shortest text that reads back as exactly `d`; decimal notation from
    // 1e-4 up to 2^53, exponent notation outside; integral values carry no
    // fraction ("3", not "3.0").
    void number(double d)
    {
        if (!std::isfinite(d))
            throw EncodingError(QStringLiteral("the number is not finite"));
        const double magnitude = std::fabs(d);
        // Zero counts as decimal; 2^53 is the largest magnitude written in fixed form, so 0.5
        // stays "0.5" while 1e20 comes out in exponent form.
        const bool decimal = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude <= 9007199254740992.0);
        char buffer[64];
        // to_chars with a format and no precision gives the shortest digits that read back exactly
        // in that notation, which is how 3.0 comes out as "3".
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d,
                                          decimal ? std::chars_format::fixed : std::chars_format::scientific);
        m_out.append(buffer, result.ptr);
    }

    void string(const std::string& s)
    {
        m_out += '"';
        // Bytes that need no escape go out in runs, not one by one: a byte at
        // a time made a transcript of 64 MiB take tens of seconds in the
        // unoptimised sanitizer build.
        const char* const bytes = s.data();
        const std::size_t size = s.size();
        const bool slashes = m_format.escapeSlashes;
        // Each pass either copies a run of plain bytes or handles exactly one byte that needs
        // escaping, so the loop always advances.
        for (std::size_t i = 0; i < size;) {
            std::size_t end = i;
            for (; end < size; ++end) {
                const auto byte = static_cast<unsigned char>(bytes[end]);
                // Bytes 0x80 and above do not stop a run, so UTF-8 sequences are copied unchanged.
                if (byte < 0x20 || byte == '"' || byte == '\\' || (byte == '/' && slashes))
                    break;
            }
            if (end > i) {
                m_out.append(bytes + i, end - i);
                i = end;
                continue;
            }
            const char c = bytes[i++];
            const auto byte = static_cast<unsigned char>(c);
            switch (byte) {
            case '"':
                m_out += "\\\"";
                break;
            case '\\':
                m_out += "\\\\";
                break;
            case '/':
                // Reached only when escapeSlashes is set, since otherwise "/" never ends a run.
                m_out += m_format.escapeSlashes ? "\\/" : "/";
                break;
            case '\b':
                m_out += "\\b";
                break;
            case '\f':
                m_out += "\\f";
                break;
            case '\n':
                m_out += "\\n";
                break;
            case '\r':
                m_out += "\\r";
                break;
            case '\t':
                m_out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    m_out += "\\u00";
                    m_out += kHexDigits[byte >> 4];
                    m_out += kHexDigits[byte & 0xF];
                } else {
                    m_out += c;
                }
            }
        }
        m_out += '"';
    }

    void newline(int depth)
    {
        m_out += '\n';
        // Two spaces per level: depth 2 indents by four spaces.
        m_out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void array(const nlohmann::ordered_json& v, int depth)
    {
        m_out += '[';
        bool first = true;
        // In pretty mode an empty container gets this newline plus the closing one, so an empty
        // array at depth 0 reads "[", two line breaks, "]".
        if (m_format.pretty && v.empty())
            m_out += '\n';
        for (const auto& element : v) {
            // The comma goes before every element but the first, so there is never a trailing
            // comma.
            if (!first)
                m_out += ',';
            first = false;
            if (m_format.pretty)
                newline(depth + 1);
            value(element, depth + 1);
        }
        if (m_format.pretty)
            newline(depth);
        m_out += ']';
    }

    void member(const std::string& key, const nlohmann::ordered_json& element, int depth, bool first)
    {
        if (!first)
            m_out += ',';
        if (m_format.pretty)
            newline(depth + 1);
        string(key);
        m_out += m_format.pretty ? " : " : ":";
        value(element, depth + 1);
    }

    void object(const nlohmann::ordered_json& v, int depth)
    {
        m_out += '{';
        if (m_format.pretty && v.empty())
            m_out += '\n';
        const auto& members = v.get_ref<const nlohmann::ordered_json::object_t&>();
        // Sorting happens at write time over pointers, so the object keeps its writing order and
        // JsonWriter needs no sorted storage.
        if (m_format.sortedKeys) {
            std::vector<const nlohmann::ordered_json::object_t::value_type*> sorted;
            sorted.reserve(members.size());
            for (const auto& entry : members)
                sorted.push_back(&entry);
            // std::string compares as unsigned bytes: UTF-8 byte order.
            std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
            bool first = true;
            for (const auto* entry : sorted) {
                member(entry->first, entry->second, depth, first);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& entry : members) {
                member(entry.first, entry.second, depth, first);
                first = false;
            }
        }
        if (m_format.pretty)
            newline(depth);
        m_out += '}';
    }

    // Held by reference: serialize() keeps the format and the serializer within one call.
    const JsonFormat& m_format;
    std::string m_out;
};

} // namespace

QByteArray JsonWriter::serialize(const nlohmann::ordered_json& value, const JsonFormat& format)
{
    Serializer serializer(format);
    serializer.value(value, 0);
    const std::string text = serializer.take();
    // The text becomes a QByteArray only after the whole tree is written, so a failure midway
    // yields no partial bytes.
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// ---------------------------------------------------------------------------
// Coders

namespace json_detail {

void appendMember(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value)
{
    auto& members = object.get_ref<nlohmann::ordered_json::object_t&>();
    // The ordered object is a vector of pairs underneath; casting to that Container reaches its
    // plain emplace_back, skipping the key search.
    static_cast<nlohmann::ordered_json::object_t::Container&>(members).emplace_back(std::move(key), std::move(value));
}

void requireObject(const nlohmann::json& value, const JsonContext& at)
{
    if (!value.is_object())
        at.decodingFailed(QStringLiteral("expected an object"));
}

void requireArray(const nlohmann::json& value, const JsonContext& at)
{
    if (!value.is_array())
        at.decodingFailed(QStringLiteral("expected a list"));
}

const std::string& requireString(const nlohmann::json& value, const JsonContext& at)
{
    if (!value.is_string())
        at.decodingFailed(QStringLiteral("expected text"));
    // The reference points into `value` and is valid only while that JSON value lives.
    return value.get_ref<const std::string&>();
}

namespace {
// Integral numbers written with a fraction or an exponent are accepted while
// every integer up to their size is exact in a double.
constexpr double kLargestExactDouble = 9007199254740992.0; // 2^53

[[noreturn]] void outOfRange(const JsonContext& at)
{
    at.decodingFailed(QStringLiteral("the number is out of range"));
}

[[noreturn]] void notAnInteger(const JsonContext& at)
{
    at.decodingFailed(QStringLiteral("expected an integer"));
}

double integralDouble(const nlohmann::json& value, const JsonContext& at)
{
    const double d = value.get<double>();
    // Only integral values pass: 3.0 and 1e2 do, 2.5 and NaN fail as not integers, and 1e300 is
    // integral but fails as out of range below.
    if (!std::isfinite(d) || std::trunc(d) != d)
        notAnInteger(at);
    // Within 2^53 either way, the later cast to a 64-bit integer is exact and defined.
    if (std::fabs(d) > kLargestExactDouble)
        outOfRange(at);
    return d;
}
} // namespace

std::int64_t decodeSigned(const nlohmann::json& value, const JsonContext& at, std::int64_t min, std::int64_t max)
{
    std::int64_t n = 0;
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // Compared with max before the cast, so 2^63 read as qint64 fails instead of wrapping to a
        // negative number.
        if (u > static_cast<std::uint64_t>(max))
            outOfRange(at);
        n = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        n = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        n = static_cast<std::int64_t>(integralDouble(value, at));
    } else {
        notAnInteger(at);
    }
    // One range check covers all three sources: 40000 read as qint16 decodes but fails here.
    if (n < min || n > max)
        outOfRange(at);
    return n;
}

std::uint64_t decodeUnsigned(const nlohmann::json& value, const JsonContext& at, std::uint64_t max)
{
    std::uint64_t n = 0;
    if (value.is_number_unsigned()) {
        n = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        // Only negative integers arrive here: the parser keeps every
        // non-negative one as unsigned.
        const auto s = value.get<std::int64_t>();
        if (s < 0)
            outOfRange(at);
        n = static_cast<std::uint64_t>(s);
    } else if (value.is_number_float()) {
        const double d = integralDouble(value, at);
        // -1.0 fails here; -0.0 compares equal to zero and becomes 0.
        if (d < 0)
            outOfRange(at);
        n = static_cast<std::uint64_t>(d);
    } else {
        notAnInteger(at);
    }
    // Narrow unsigned types rely on this check: 70000 read as quint16 fails.
    if (n > max)
        outOfRange(at);
    return n;
}

} // namespace json_detail

QString JsonCoder<QString>::decode(const nlohmann::json& value, const JsonContext& at)
{
    return QString::fromStdString(json_detail::requireString(value, at));
}

nlohmann::ordered_json JsonCoder<QString>::encode(const QString& value, const JsonContext&)
{
    return nlohmann::ordered_json(value.toStdString());
}

bool JsonCoder<bool>::decode(const nlohmann::json& value, const JsonContext& at)
{
    // Only JSON true and false are accepted; 0, 1 and "true" fail.
    if (!value.is_boolean())
        at.decodingFailed(QStringLiteral("expected true or false"));
    return value.get<bool>();
}

nlohmann::ordered_json JsonCoder<bool>::encode(bool value, const JsonContext&)
{
    return nlohmann::ordered_json(value);
}

double JsonCoder<double>::decode(const nlohmann::json& value, const JsonContext& at)
{
    // Integers of either sign are accepted and converted; text such as "1.5" fails.
    if (!value.is_number())
        at.decodingFailed(QStringLiteral("expected a number"));
    const double d = value.get<double>();
    if (!std::isfinite(d))
        at.decodingFailed(QStringLiteral("the number is out of range"));
    return d;
}

nlohmann::ordered_json JsonCoder<double>::encode(double value, const JsonContext& at)
{
    if (!std::isfinite(value))
        at.encodingFailed(QStringLiteral("the number is not finite"));
    return nlohmann::ordered_json(value);
}

Date JsonCoder<Date>::decode(const nlohmann::json& value, const JsonContext& at)
{
    // The form comes from the context, handed down from the reader or writer, so one record type
    // reads either form.
    if (at.dates() == JsonDateForm::iso8601) {
        const std::string& text = json_detail::requireString(value, at);
        const std::optional<Date> date = Date::fromIso8601(QString::fromStdString(text));
        if (!date)
            at.decodingFailed(QStringLiteral("expected a date"));
        return *date;
    }
    if (!value.is_number())
        at.decodingFailed(QStringLiteral("expected a date"));
    const double seconds = value.get<double>();
    if (!std::isfinite(seconds))
        at.decodingFailed(QStringLiteral("the date is out of range"));
    return Date::fromTimeIntervalSinceReferenceDate(seconds);
}

nlohmann::ordered_json JsonCoder<Date>::encode(Date value, const JsonContext& at)
{
    // Checked before either form, so a non-finite date fails the same way whether it would become
    // text or a number.
    if (!value.isFinite())
        at.encodingFailed(QStringLiteral("the date is not finite"));
    if (at.dates() == JsonDateForm::iso8601) {
        const QString text = value.toIso8601();
        // An empty ISO text is treated as a date the text form cannot express.
        if (text.isEmpty())
            at.encodingFailed(QStringLiteral("the date is out of range"));
        return nlohmann::ordered_json(text.toStdString());
    }
    return nlohmann::ordered_json(value.timeIntervalSinceReferenceDate());
}

QUuid JsonCoder<QUuid>::decode(const nlohmann::json& value, const JsonContext& at)
{
    const std::string& text = json_detail::requireString(value, at);
    // Parsed from the UTF-8 bytes directly, with no QString in between.
    const std::optional<QUuid> uuid = parseUuidText(text.data(), static_cast<qsizetype>(text.size()));
    if (!uuid)
        at.decodingFailed(QStringLiteral("expected a UUID"));
    return *uuid;
}

nlohmann::ordered_json JsonCoder<QUuid>::encode(const QUuid& value, const JsonContext&)
{
    return nlohmann::ordered_json(uuidUpperText(value).toStdString());
}

QByteArray JsonCoder<QByteArray>::decode(const nlohmann::json& value, const JsonContext& at)
{
    const std::string& text = json_detail::requireString(value, at);
    // Padded standard Base64 only: Qt alone would also take text without its padding.
    if (text.size() % 4 != 0)
        at.decodingFailed(QStringLiteral("expected Base64 text"));
    auto result = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                 QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // With AbortOnBase64DecodingErrors a stray character fails the whole decode, and the result
    // then tests false.
    if (!result)
        at.decodingFailed(QStringLiteral("expected Base64 text"));
    return std::move(result.decoded);
}

nlohmann::ordered_json JsonCoder<QByteArray>::encode(const QByteArray& value, const JsonContext&)
{
    // toBase64 with default options writes standard padded Base64, the only form decode() accepts.
    return nlohmann::ordered_json(value.toBase64().toStdString());
}

nlohmann::json JsonCoder<nlohmann::json>::decode(const nlohmann::json& value, const JsonContext&)
{
    // Kept as it is, nulls and nested values included, for fields whose shape is not fixed.
    return value;
}

nlohmann::ordered_json JsonCoder<nlohmann::json>::encode(const nlohmann::json& value, const JsonContext&)
{
    // Converted to an ordered value so it can be set into a writer's object like any other coded
    // value.
    return nlohmann::ordered_json(value);
}

} // namespace kavro
