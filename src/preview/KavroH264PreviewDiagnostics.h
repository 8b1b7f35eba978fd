#pragma once

#include "base/Json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// The running account the H.264 preview encoder keeps of its work. Times
// are system uptime in seconds; durations are milliseconds.
struct KavroH264PreviewDiagnostics {
    bool hardware = false;
    QString hardwareVerification = QStringLiteral("not checked");
    qint64 submitted = 0;
    qint64 encoded = 0;
    qint64 dropped = 0;
    qint64 encodedBytes = 0;
    double averageEncodeMilliseconds = 0;
    double maximumEncodeMilliseconds = 0;
    qint64 admissionCompleted = 0;
    double averageAdmissionHoldMilliseconds = 0;
    double maximumAdmissionHoldMilliseconds = 0;
    qint64 transportCompleted = 0;
    double averageTransportHoldMilliseconds = 0;
    double maximumTransportHoldMilliseconds = 0;
    double sampledAtUptime = 0;
    std::optional<double> pendingSinceUptime;
    std::optional<double> pendingEncodedSinceUptime;
    std::optional<double> pendingAdmissionAgeMilliseconds;
    std::optional<double> pendingTransportAgeMilliseconds;
    std::optional<QString> pendingPhase;
    qint64 width = 0;
    qint64 height = 0;

    friend bool operator==(const KavroH264PreviewDiagnostics&, const KavroH264PreviewDiagnostics&) = default;

    // The JSON object has the fields in declaration order; absent optionals
    // are left out, and missing or null ones read as absent.
    static KavroH264PreviewDiagnostics fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
};

} // namespace kavro
