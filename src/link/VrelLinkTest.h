#pragma once

#include "base/Crypto.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The one link measurement an engine takes part in. This device only
// answers measurements another device starts: it receives the upload as a
// "Download", counts and hashes it, and acknowledges the end. Lives on the
// main thread; current while the engine's test field holds this very object.
struct VrelLinkTest {
    // The identifier the starting device chose (a UUID text).
    QString id;
    QUuid sessionToken;
    QString peerID;
    QString peerName;
    // "Latency", "Upload" or "Download", as seen from this device.
    QString kind;
    double started = 0;
    double lastActivity = 0;
    qint64 bytes = 0;
    Sha256Hasher hasher;
    bool accepted = false;
    // What only the starting side uses; kept at their first values here.
    bool sentEnd = false;
    std::optional<QString> expectedDigest;
    QList<double> latencySamples;
    double pingSent = 0;
    QString nonce;
    bool verified = false;
    // Distinct path texts of the session while the measurement ran (at most
    // four), and how many further changes were seen beyond those.
    QStringList pathObservations;
    int additionalPathObservations = 0;

    static constexpr qsizetype maximumPathObservations = 4;
};

} // namespace kavro
