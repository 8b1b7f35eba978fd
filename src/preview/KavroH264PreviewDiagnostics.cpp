#include "preview/KavroH264PreviewDiagnostics.h"

#include "base/Error.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace kavro {

namespace {

class ObjectWriter {
public:
    ObjectWriter() { m_out.append('{'); }

    void key(const char* name)
    {
        if (m_out.size() > 1)
            m_out.append(',');
        m_out.append('"').append(name).append("\":");
    }
    void boolean(const char* name, bool value)
    {
        key(name);
        m_out.append(value ? "true" : "false");
    }
    void integer(const char* name, qint64 value)
    {
        key(name);
        m_out.append(QByteArray::number(value));
    }
    void number(const char* name, double value)
    {
        if (!std::isfinite(value))
            throw Error(QStringLiteral("The preview diagnostics could not be encoded."), {}, QString::fromLatin1(name));
        key(name);
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
        m_out.append(buffer, static_cast<qsizetype>(result.ptr - buffer));
    }
    void text(const char* name, const QString& value)
    {
        key(name);
        m_out.append('"');
        for (const char c : value.toUtf8()) {
            switch (c) {
            case '"': m_out.append("\\\""); break;
            case '\\': m_out.append("\\\\"); break;
            case '/': m_out.append("\\/"); break;
            case '\n': m_out.append("\\n"); break;
            case '\r': m_out.append("\\r"); break;
            case '\t': m_out.append("\\t"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    m_out.append(QByteArray("\\u00") + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0'));
                else
                    m_out.append(c);
            }
        }
        m_out.append('"');
    }
    QByteArray finish()
    {
        m_out.append('}');
        return m_out;
    }

private:
    QByteArray m_out;
};

const nlohmann::json* field(const nlohmann::json& object, const char* name, bool required)
{
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) {
        if (required)
            throw DecodingError(QStringLiteral("A required key is missing."), QString::fromLatin1(name));
        return nullptr;
    }
    return &*it;
}

bool readBool(const nlohmann::json& object, const char* name)
{
    const auto* value = field(object, name, true);
    if (!value->is_boolean())
        throw DecodingError(QStringLiteral("Expected a Boolean."), QString::fromLatin1(name));
    return value->get<bool>();
}

qint64 readInteger(const nlohmann::json& object, const char* name)
{
    const auto* value = field(object, name, true);
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw DecodingError(QStringLiteral("The integer is out of range."), QString::fromLatin1(name));
        return static_cast<qint64>(u);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    throw DecodingError(QStringLiteral("Expected an integer."), QString::fromLatin1(name));
}

std::optional<double> readDouble(const nlohmann::json& object, const char* name, bool required)
{
    const auto* value = field(object, name, required);
    if (!value)
        return std::nullopt;
    if (!value->is_number())
        throw DecodingError(QStringLiteral("Expected a number."), QString::fromLatin1(name));
    const double result = value->get<double>();
    if (!std::isfinite(result))
        throw DecodingError(QStringLiteral("Expected a finite number."), QString::fromLatin1(name));
    return result;
}

std::optional<QString> readText(const nlohmann::json& object, const char* name, bool required)
{
    const auto* value = field(object, name, required);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw DecodingError(QStringLiteral("Expected a text."), QString::fromLatin1(name));
    return QString::fromStdString(value->get<std::string>());
}

} // namespace

QByteArray KavroH264PreviewDiagnostics::toJson() const
{
    ObjectWriter w;
    w.boolean("hardware", hardware);
    w.text("hardwareVerification", hardwareVerification);
    w.integer("submitted", submitted);
    w.integer("encoded", encoded);
    w.integer("dropped", dropped);
    w.integer("encodedBytes", encodedBytes);
    w.number("averageEncodeMilliseconds", averageEncodeMilliseconds);
    w.number("maximumEncodeMilliseconds", maximumEncodeMilliseconds);
    w.integer("admissionCompleted", admissionCompleted);
    w.number("averageAdmissionHoldMilliseconds", averageAdmissionHoldMilliseconds);
    w.number("maximumAdmissionHoldMilliseconds", maximumAdmissionHoldMilliseconds);
    w.integer("transportCompleted", transportCompleted);
    w.number("averageTransportHoldMilliseconds", averageTransportHoldMilliseconds);
    w.number("maximumTransportHoldMilliseconds", maximumTransportHoldMilliseconds);
    w.number("sampledAtUptime", sampledAtUptime);
    if (pendingSinceUptime)
        w.number("pendingSinceUptime", *pendingSinceUptime);
    if (pendingEncodedSinceUptime)
        w.number("pendingEncodedSinceUptime", *pendingEncodedSinceUptime);
    if (pendingAdmissionAgeMilliseconds)
        w.number("pendingAdmissionAgeMilliseconds", *pendingAdmissionAgeMilliseconds);
    if (pendingTransportAgeMilliseconds)
        w.number("pendingTransportAgeMilliseconds", *pendingTransportAgeMilliseconds);
    if (pendingPhase)
        w.text("pendingPhase", *pendingPhase);
    w.integer("width", width);
    w.integer("height", height);
    return w.finish();
}

KavroH264PreviewDiagnostics KavroH264PreviewDiagnostics::fromJson(const QByteArray& json)
{
    const nlohmann::json object = nlohmann::json::parse(json.constBegin(), json.constEnd(), nullptr, false);
    if (!object.is_object())
        throw DecodingError(QStringLiteral("Expected a JSON object."));
    KavroH264PreviewDiagnostics d;
    d.hardware = readBool(object, "hardware");
    d.hardwareVerification = *readText(object, "hardwareVerification", true);
    d.submitted = readInteger(object, "submitted");
    d.encoded = readInteger(object, "encoded");
    d.dropped = readInteger(object, "dropped");
    d.encodedBytes = readInteger(object, "encodedBytes");
    d.averageEncodeMilliseconds = *readDouble(object, "averageEncodeMilliseconds", true);
    d.maximumEncodeMilliseconds = *readDouble(object, "maximumEncodeMilliseconds", true);
    d.admissionCompleted = readInteger(object, "admissionCompleted");
    d.averageAdmissionHoldMilliseconds = *readDouble(object, "averageAdmissionHoldMilliseconds", true);
    d.maximumAdmissionHoldMilliseconds = *readDouble(object, "maximumAdmissionHoldMilliseconds", true);
    d.transportCompleted = readInteger(object, "transportCompleted");
    d.averageTransportHoldMilliseconds = *readDouble(object, "averageTransportHoldMilliseconds", true);
    d.maximumTransportHoldMilliseconds = *readDouble(object, "maximumTransportHoldMilliseconds", true);
    d.sampledAtUptime = *readDouble(object, "sampledAtUptime", true);
    d.pendingSinceUptime = readDouble(object, "pendingSinceUptime", false);
    d.pendingEncodedSinceUptime = readDouble(object, "pendingEncodedSinceUptime", false);
    d.pendingAdmissionAgeMilliseconds = readDouble(object, "pendingAdmissionAgeMilliseconds", false);
    d.pendingTransportAgeMilliseconds = readDouble(object, "pendingTransportAgeMilliseconds", false);
    d.pendingPhase = readText(object, "pendingPhase", false);
    d.width = readInteger(object, "width");
    d.height = readInteger(object, "height");
    return d;
}

} // namespace kavro
