#pragma once

#include "base/Json.h"

#include "base/Date.h"
#include "protocol/VrelLinkRole.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// One link measurement, as kept in the link engine's results file.
struct VrelLinkResult {
    QUuid id;
    Date timestamp;
    QString peerName;
    QString peerID;
    VrelLinkMode mode = VrelLinkMode::localNetwork;
    QString observedPath;
    // "Latency", "Upload" or "Download".
    QString kind;
    qint64 bytes = 0;
    double elapsedSeconds = 0;
    double mebibytesPerSecond = 0;
    std::optional<double> latencyMilliseconds;
    bool integrityVerified = false;
    QString outcome;

    static VrelLinkResult fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    // The link engine's results file: a JSON array, indented, sorted keys,
    // ISO-8601 dates. Encoding throws EncodingError, decoding DecodingError.
    static QByteArray encodeResultsFile(const QList<VrelLinkResult>& results);
    static QList<VrelLinkResult> decodeResultsFile(QByteArrayView json);

    bool operator==(const VrelLinkResult&) const = default;
};

} // namespace kavro
