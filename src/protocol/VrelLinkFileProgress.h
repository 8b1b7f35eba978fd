/*
 * Holds the plain records the nearby link publishes about file transfers and link tests: the
 * progress of the one active transfer, an incoming offer and a running measurement. It also gives
 * the text names of transfer stages. Each record compares field by field, and none of them has a
 * JSON mapping here.
 */
#pragma once

#include "base/Json.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The published state of the one active original-file transfer. Never stored.
struct VrelLinkFileProgress {
    enum class Stage { checking, awaitingAcceptance, preparing, receiving, sending, verifying, awaitingVerification };

    QString id;
    QString peerName;
    QString fileName;
    // "Sending" or "Receiving".
    QString direction;
    // Plain counts: no ordering between bytes and totalBytes is kept by this record.
    qint64 bytes = 0;
    qint64 totalBytes = 0;
    // Free text beside the optional stage; the two are separate fields, and stage may be absent
    // while phase is set.
    QString phase;
    std::optional<QString> peerID;
    std::optional<QString> accountID;
    std::optional<Stage> stage;
    std::optional<QUuid> captureID;

    bool operator==(const VrelLinkFileProgress&) const = default;
};

// Each stage maps to text identical to its enumerator name, such as awaitingAcceptance to
// "awaitingAcceptance". A new stage needs its own entry here.
constexpr auto rawValueTable(VrelLinkFileProgress::Stage)
{
    return std::to_array<RawValue<VrelLinkFileProgress::Stage>>({
        { VrelLinkFileProgress::Stage::checking, "checking" },
        { VrelLinkFileProgress::Stage::awaitingAcceptance, "awaitingAcceptance" },
        { VrelLinkFileProgress::Stage::preparing, "preparing" },
        { VrelLinkFileProgress::Stage::receiving, "receiving" },
        { VrelLinkFileProgress::Stage::sending, "sending" },
        { VrelLinkFileProgress::Stage::verifying, "verifying" },
        { VrelLinkFileProgress::Stage::awaitingVerification, "awaitingVerification" },
    });
}

// An incoming offer awaiting the user's answer.
struct VrelLinkFileOffer {
    QString id;
    QString peerName;
    QString fileName;
    qint64 bytes = 0;

    bool operator==(const VrelLinkFileOffer&) const = default;
};

// The published state of the running link measurement.
struct VrelLinkTestProgress {
    QString peerID;
    QString peerName;
    // "Latency", "Upload" or "Download".
    QString kind;
    qint64 bytes = 0;
    qint64 limitBytes = 0;
    double elapsedSeconds = 0;
    // A rate in mebibytes per second, where one mebibyte is 1,048,576 bytes.
    double mebibytesPerSecond = 0;

    bool operator==(const VrelLinkTestProgress&) const = default;
};

} // namespace kavro
