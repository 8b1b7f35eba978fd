// Decodes arbitrary bytes as a small record through JsonReader. Whatever the
// input, decoding either succeeds or throws DecodingError; a decoded record
// must encode in every output form, and its compact form must decode back to
// an equal record.

#include "base/Json.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kavro;

enum class Kind { claimCamera, cameraStart, response };

constexpr auto rawValueTable(Kind)
{
    return std::to_array<RawValue<Kind>>(
        {{Kind::claimCamera, "claimCamera"}, {Kind::cameraStart, "cameraStart"}, {Kind::response, "response"}});
}

struct Part {
    qint32 index = 0;
    std::optional<QByteArray> chunk;

    static Part fromJson(const JsonReader& r)
    {
        return Part {r.read<qint32>("index"), r.readOptional<QByteArray>("chunk")};
    }
    void toJson(JsonWriter& w) const
    {
        w.write("index", index);
        w.write("chunk", chunk);
    }
    friend bool operator==(const Part&, const Part&) = default;
};

struct Message {
    QUuid id;
    Kind kind = Kind::response;
    QString controllerID;
    std::optional<QUuid> replyTo;
    std::optional<quint64> sequence;
    std::optional<quint16> port;
    std::optional<qint64> bytes;
    std::optional<double> progress;
    std::optional<bool> playing;
    std::optional<Date> issuedAt;
    std::optional<QList<Part>> parts;
    std::optional<QMap<QString, QString>> labels;
    std::optional<nlohmann::json> extra;

    static Message fromJson(const JsonReader& r)
    {
        Message m;
        m.id = r.read<QUuid>("id");
        m.kind = r.read<Kind>("kind");
        m.controllerID = r.read<QString>("controllerID");
        m.replyTo = r.readOptional<QUuid>("replyTo");
        m.sequence = r.readOptional<quint64>("sequence");
        m.port = r.readOptional<quint16>("port");
        m.bytes = r.readOptional<qint64>("bytes");
        m.progress = r.readOptional<double>("progress");
        m.playing = r.readOptional<bool>("playing");
        m.issuedAt = r.readOptional<Date>("issuedAt");
        m.parts = r.readOptional<QList<Part>>("parts");
        m.labels = r.readOptional<QMap<QString, QString>>("labels");
        m.extra = r.readOptional<nlohmann::json>("extra");
        return m;
    }
    void toJson(JsonWriter& w) const
    {
        w.write("id", id);
        w.write("kind", kind);
        w.write("controllerID", controllerID);
        w.write("replyTo", replyTo);
        w.write("sequence", sequence);
        w.write("port", port);
        w.write("bytes", bytes);
        w.write("progress", progress);
        w.write("playing", playing);
        w.write("issuedAt", issuedAt);
        w.write("parts", parts);
        w.write("labels", labels);
        w.write("extra", extra);
    }
    friend bool operator==(const Message&, const Message&) = default;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Message message;
    try {
        message = JsonReader::decode<Message>(input);
    } catch (const DecodingError&) {
        return 0;
    }

    // Every output form of a decoded record is valid JSON.
    const JsonFormat forms[] = {
        JsonFormat(),
        JsonFormat().prettyPrinted().withSortedKeys().withIso8601Dates(),
        JsonFormat().withSortedKeys().withoutEscapingSlashes(),
    };
    for (const JsonFormat& form : forms) {
        QByteArray encoded;
        try {
            encoded = JsonWriter::encode(message, form);
        } catch (const EncodingError&) {
            // Only a date outside the years ISO text can hold may fail, and only as ISO text.
            if (form.dates != JsonDateForm::iso8601)
                std::abort();
            continue;
        }
        (void)JsonReader::parse(encoded); // throws (and so crashes the run) when invalid
    }

    // The compact form reads back as the same record.
    const QByteArray compact = JsonWriter::encode(message);
    if (!(JsonReader::decode<Message>(compact) == message))
        std::abort();
    return 0;
}
