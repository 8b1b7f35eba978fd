/*
 * Converts the H.264 preview encoder's diagnostics record to and from JSON, one key per field,
 * each key spelled exactly as its field. fromJson fills a record field by field from a reader and
 * toJson writes every field to a writer in the same order.
 */
#include "preview/KavroH264PreviewDiagnostics.h"

namespace kavro {

// Starts from a default-constructed record and then assigns every field from the reader. The five
// std::optional fields go through readOptional and all the others through read, so only the reader
// decides what a missing key yields.
KavroH264PreviewDiagnostics KavroH264PreviewDiagnostics::fromJson(const JsonReader& r)
{
    KavroH264PreviewDiagnostics d;
    d.hardware = r.read<bool>("hardware");
    d.hardwareVerification = r.read<QString>("hardwareVerification");
    d.submitted = r.read<qint64>("submitted");
    d.encoded = r.read<qint64>("encoded");
    d.dropped = r.read<qint64>("dropped");
    d.encodedBytes = r.read<qint64>("encodedBytes");
    d.averageEncodeMilliseconds = r.read<double>("averageEncodeMilliseconds");
    d.maximumEncodeMilliseconds = r.read<double>("maximumEncodeMilliseconds");
    d.admissionCompleted = r.read<qint64>("admissionCompleted");
    d.averageAdmissionHoldMilliseconds = r.read<double>("averageAdmissionHoldMilliseconds");
    d.maximumAdmissionHoldMilliseconds = r.read<double>("maximumAdmissionHoldMilliseconds");
    d.transportCompleted = r.read<qint64>("transportCompleted");
    d.averageTransportHoldMilliseconds = r.read<double>("averageTransportHoldMilliseconds");
    d.maximumTransportHoldMilliseconds = r.read<double>("maximumTransportHoldMilliseconds");
    d.sampledAtUptime = r.read<double>("sampledAtUptime");
    // The pending fields are optional because the encoder clears all five whenever no admitted
    // frame is awaiting transport completion.
    d.pendingSinceUptime = r.readOptional<double>("pendingSinceUptime");
    d.pendingEncodedSinceUptime = r.readOptional<double>("pendingEncodedSinceUptime");
    d.pendingAdmissionAgeMilliseconds = r.readOptional<double>("pendingAdmissionAgeMilliseconds");
    d.pendingTransportAgeMilliseconds = r.readOptional<double>("pendingTransportAgeMilliseconds");
    d.pendingPhase = r.readOptional<QString>("pendingPhase");
    // Width and height are read as qint64 to match the field type, although the encoder fills them
    // from int sizes.
    d.width = r.read<qint64>("width");
    d.height = r.read<qint64>("height");
    return d;
}

// Writes the keys in the same order fromJson reads them. A new field must be added to the struct
// and to both methods, with the same key spelling in each.
void KavroH264PreviewDiagnostics::toJson(JsonWriter& w) const
{
    w.write("hardware", hardware);
    w.write("hardwareVerification", hardwareVerification);
    w.write("submitted", submitted);
    w.write("encoded", encoded);
    w.write("dropped", dropped);
    w.write("encodedBytes", encodedBytes);
    w.write("averageEncodeMilliseconds", averageEncodeMilliseconds);
    w.write("maximumEncodeMilliseconds", maximumEncodeMilliseconds);
    w.write("admissionCompleted", admissionCompleted);
    w.write("averageAdmissionHoldMilliseconds", averageAdmissionHoldMilliseconds);
    w.write("maximumAdmissionHoldMilliseconds", maximumAdmissionHoldMilliseconds);
    w.write("transportCompleted", transportCompleted);
    w.write("averageTransportHoldMilliseconds", averageTransportHoldMilliseconds);
    w.write("maximumTransportHoldMilliseconds", maximumTransportHoldMilliseconds);
    w.write("sampledAtUptime", sampledAtUptime);
    // Optionals are passed to the writer as std::optional, so the writer's overload for them
    // decides how an empty one appears.
    w.write("pendingSinceUptime", pendingSinceUptime);
    w.write("pendingEncodedSinceUptime", pendingEncodedSinceUptime);
    w.write("pendingAdmissionAgeMilliseconds", pendingAdmissionAgeMilliseconds);
    w.write("pendingTransportAgeMilliseconds", pendingTransportAgeMilliseconds);
    w.write("pendingPhase", pendingPhase);
    w.write("width", width);
    w.write("height", height);
}

} // namespace kavro
