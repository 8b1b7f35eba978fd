#pragma once

#include <QtCore/QString>
#include <QtCore/QUuid>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

// A verified camera original handed from the camera side to the project
// store. `sourceURL` is the absolute path of the verified file.
struct KavroCollectedOriginal {
    QString accountID;
    QUuid projectID;
    QUuid captureID;
    QString sourceURL;
    qint64 bytes = 0;
    QString sha256;

    // Throws VrelV2PeerFailure::identity() unless the original belongs to `accountID`
    // (which must be present), to `projectID` and, when one is given, to
    // `activeCaptureID`, and is a well-formed verified file: an absolute
    // path, a positive size and a 64-character lowercase hexadecimal digest.
    void matches(const std::optional<QString>& accountID, const QUuid& projectID,
                 const std::optional<QUuid>& activeCaptureID) const;

    friend bool operator==(const KavroCollectedOriginal&, const KavroCollectedOriginal&) = default;
};

} // namespace kavro
