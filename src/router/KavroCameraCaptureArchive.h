#pragma once

#include "base/Json.h"

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// Who owns each capture this computer started while serving as a camera for
// one account: the project and the controller that started it, and whether
// it was proved never dispatched or retired by Start Over. Kept as
// "capture-owners.json" in the router's account folder; an owner, once
// recorded, never changes its project or controller, and a flag once set
// stays set.
struct KavroCameraCaptureArchive {
    struct Owner {
        QUuid projectID;
        QString controllerID;
        // Absent is not false: an absent flag equals only an absent flag.
        std::optional<bool> notDispatched;
        std::optional<bool> retired;

        static Owner fromJson(const JsonReader& reader);
        void toJson(JsonWriter& writer) const;
        friend bool operator==(const Owner&, const Owner&) = default;
    };

    static constexpr qint64 currentSchema = 1;

    qint64 schema = currentSchema;
    QString accountID;
    QMap<QUuid, Owner> captures;

    // The keys "schema", "accountID" and "captures" are required; their
    // values are not judged here (see isValid).
    static KavroCameraCaptureArchive fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;
    friend bool operator==(const KavroCameraCaptureArchive&, const KavroCameraCaptureArchive&) = default;

    // Usable for `account`: schema 1, an account that is not empty and equals
    // `account` exactly, and no owner with an empty controller.
    bool isValid(const QString& account) const;

    // The archive is usable for `account` and holds `captureID` with exactly
    // this project and controller.
    bool verifiesOwner(const QUuid& captureID, const QUuid& projectID, const QString& controllerID,
                       const QString& account) const;
    // Adds a fresh owner (no flags). Throws VrelV2PeerFailure::identity(),
    // changing nothing, unless the archive is usable for `account`, the
    // controller is not empty and the capture has no owner yet.
    void recordOwner(const QUuid& captureID, const QUuid& projectID, const QString& controllerID,
                     const QString& account);
    // Marks the owned capture retired (again is harmless). Throws
    // VrelV2PeerFailure::identity(), changing nothing, unless verifiesOwner
    // holds and the capture was not proved never dispatched.
    void markRetired(const QUuid& captureID, const QUuid& projectID, const QString& controllerID,
                     const QString& account);

    // The archive a lease implies when none was stored: every capture started
    // under the lease owned by its controller. Throws VrelV2PeerFailure::
    // identity() for an empty account, or for captures without a controller.
    static KavroCameraCaptureArchive fromLease(const QString& account, const std::optional<QString>& controllerID,
                                               const QMap<QUuid, QUuid>& captureProjects);
};

} // namespace kavro
