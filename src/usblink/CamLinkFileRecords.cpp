/*
 * Converts the file and device records of the three families to and from JSON, one key per field.
 * Each fromJson builds its record by brace initialization, which fills the fields in declaration
 * order, so the reads must match the field order in the header. Required fields go through read
 * and optional ones through readOptional. Each toJson writes every field, optional ones included,
 * under the same key it reads.
 */
#include "usblink/CamLinkFileRecords.h"

namespace kavro {

CamFileMeta CamFileMeta::fromJson(const JsonReader& r)
{
    // The values land in stamp, name, size, vertical, destination and sha256, in that order.
    // Reordering the struct's fields without reordering these reads puts values in the wrong
    // members, or fails to compile where the types differ.
    return { r.read<QString>("stamp"), r.read<QString>("name"), r.read<qint64>("size"), r.read<bool>("vertical"),
        r.readOptional<CamFileDestination>("destination"), r.readOptional<QString>("sha256") };
}

void CamFileMeta::toJson(JsonWriter& w) const
{
    w.write("stamp", stamp);
    w.write("name", name);
    w.write("size", size);
    w.write("vertical", vertical);
    w.write("destination", destination);
    w.write("sha256", sha256);
}

CamFileDone CamFileDone::fromJson(const JsonReader& r)
{
    return { r.read<QString>("stamp"), r.read<bool>("ok"), r.readOptional<QString>("error") };
}

void CamFileDone::toJson(JsonWriter& w) const
{
    w.write("stamp", stamp);
    w.write("ok", ok);
    w.write("error", error);
}

CamFileAck CamFileAck::fromJson(const JsonReader& r)
{
    // The two optional strings are read independently of ok, so nothing here ties a failed ack to
    // an error text or a successful one to a saved name.
    return { r.read<QString>("stamp"), r.read<bool>("ok"), r.readOptional<QString>("savedName"),
        r.readOptional<QString>("error") };
}

void CamFileAck::toJson(JsonWriter& w) const
{
    w.write("stamp", stamp);
    w.write("ok", ok);
    w.write("savedName", savedName);
    w.write("error", error);
}

VrelPhoneFileMeta VrelPhoneFileMeta::fromJson(const JsonReader& r)
{
    // Unlike in the camera family, kind and sha256 are required here.
    return { r.read<QString>("id"), r.read<QString>("name"), r.read<qint64>("size"), r.read<VrelPhoneMediaKind>("kind"),
        r.read<QString>("sha256") };
}

void VrelPhoneFileMeta::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("name", name);
    w.write("size", size);
    w.write("kind", kind);
    w.write("sha256", sha256);
}

VrelPhoneFileDone VrelPhoneFileDone::fromJson(const JsonReader& r)
{
    return { r.read<QString>("id"), r.read<bool>("ok"), r.readOptional<QString>("error") };
}

void VrelPhoneFileDone::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("ok", ok);
    w.write("error", error);
}

VrelPhoneFileAck VrelPhoneFileAck::fromJson(const JsonReader& r)
{
    // The outcome is a three-valued state rather than the bool ok that the done record uses.
    return { r.read<QString>("id"), r.read<VrelPhoneFileAckState>("state"), r.readOptional<QString>("message") };
}

void VrelPhoneFileAck::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("state", state);
    w.write("message", message);
}

VrelDeviceHello VrelDeviceHello::fromJson(const JsonReader& r)
{
    return { r.read<QString>("id"), r.read<QString>("name"), r.read<QString>("model"), r.read<VrelDeviceKind>("kind") };
}

void VrelDeviceHello::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("name", name);
    w.write("model", model);
    w.write("kind", kind);
}

VrelDeviceFileMeta VrelDeviceFileMeta::fromJson(const JsonReader& r)
{
    // typeIdentifier is the only optional field of this record. Its sha256 is required, whereas
    // the camera family's is optional.
    return { r.read<QString>("id"), r.read<QString>("name"), r.read<qint64>("size"), r.read<QString>("sha256"),
        r.readOptional<QString>("typeIdentifier") };
}

void VrelDeviceFileMeta::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("name", name);
    w.write("size", size);
    w.write("sha256", sha256);
    w.write("typeIdentifier", typeIdentifier);
}

VrelDeviceFileDone VrelDeviceFileDone::fromJson(const JsonReader& r)
{
    return { r.read<QString>("id"), r.read<bool>("ok"), r.readOptional<QString>("error") };
}

void VrelDeviceFileDone::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("ok", ok);
    w.write("error", error);
}

VrelDeviceFileAck VrelDeviceFileAck::fromJson(const JsonReader& r)
{
    return { r.read<QString>("id"), r.read<VrelDeviceFileAckState>("state"), r.readOptional<QString>("message") };
}

void VrelDeviceFileAck::toJson(JsonWriter& w) const
{
    w.write("id", id);
    w.write("state", state);
    w.write("message", message);
}

} // namespace kavro
