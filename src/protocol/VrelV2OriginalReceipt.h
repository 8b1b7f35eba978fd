/*
 * Declares the record that ties a file to the capture it is the original of, together with its
 * JSON mapping. rawValueTable gives each Evidence value the string used for it in JSON, so
 * fromJson and toJson read and write evidence through that table.
 */
#pragma once

#include "base/Json.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// Proof that a file is the original of one capture.
struct VrelV2OriginalReceipt {
    // Names the grounds on which the file was taken to be the capture's original. Each value is
    // coded in JSON by its string from rawValueTable below.
    enum class Evidence {
        localCaptureDelegate,
        recoveredPlayableLocalFile,
        userReviewedSonyObject,
        authenticatedCameraReceipt,
        soleNewSonyObject,
    };

    QUuid captureID;
    QString sourceDeviceID;
    QString sourceObjectID;
    // Size of the file in bytes.
    qint64 bytes = 0;
    // Absolute path of the file on the device that holds it; coded as a file URL.
    std::optional<QString> localURL;
    std::optional<QString> sha256;
    // A receipt built in code without an explicit value claims localCaptureDelegate.
    Evidence evidence = Evidence::localCaptureDelegate;
    std::optional<quint64> sonyQueryTime;
    std::optional<qint64> sonySlot;

    static VrelV2OriginalReceipt fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    bool operator==(const VrelV2OriginalReceipt&) const = default;
};

// Each entry pairs a value with its JSON string. Changing a string changes what is written and
// which JSON is accepted.
constexpr auto rawValueTable(VrelV2OriginalReceipt::Evidence)
{
    return std::to_array<RawValue<VrelV2OriginalReceipt::Evidence>>({
        { VrelV2OriginalReceipt::Evidence::localCaptureDelegate, "localCaptureDelegate" },
        { VrelV2OriginalReceipt::Evidence::recoveredPlayableLocalFile, "recoveredPlayableLocalFile" },
        { VrelV2OriginalReceipt::Evidence::userReviewedSonyObject, "userReviewedSonyObject" },
        { VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt, "authenticatedCameraReceipt" },
        { VrelV2OriginalReceipt::Evidence::soleNewSonyObject, "soleNewSonyObject" },
    });
}

} // namespace kavro
