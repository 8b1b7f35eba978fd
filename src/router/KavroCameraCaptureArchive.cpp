/*
 * Records which project and controller own each camera capture for one account, and moves that
 * record to and from JSON. An archive counts only when isValid holds: the current schema, a
 * non-empty account equal to the caller's, and a controller named by every owner. verifiesOwner
 * builds on that check, while recordOwner and markRetired throw the peer identity failure whenever
 * it or the ownership match fails. fromLease seeds an archive from a lease's map of capture to
 * project.
 */
#include "router/KavroCameraCaptureArchive.h"

#include "protocol/VrelV2PeerFailure.h"
#include "router/KavroRouterJson.h"

#include <algorithm>

namespace kavro {

KavroCameraCaptureArchive::Owner KavroCameraCaptureArchive::Owner::fromJson(const JsonReader& reader)
{
    Owner owner;
    owner.projectID = reader.read<QUuid>("projectID");
    owner.controllerID = reader.read<QString>("controllerID");
    // notDispatched and retired are optional in the JSON and stay nullopt when absent.
    owner.notDispatched = reader.readOptional<bool>("notDispatched");
    owner.retired = reader.readOptional<bool>("retired");
    return owner;
}

void KavroCameraCaptureArchive::Owner::toJson(JsonWriter& writer) const
{
    writer.write("projectID", projectID);
    writer.write("controllerID", controllerID);
    writer.write("notDispatched", notDispatched);
    writer.write("retired", retired);
}

KavroCameraCaptureArchive KavroCameraCaptureArchive::fromJson(const JsonReader& reader)
{
    KavroCameraCaptureArchive archive;
    // Reading does not check the schema; an archive with another schema still parses and is
    // rejected later by isValid.
    archive.schema = reader.read<qint64>("schema");
    archive.accountID = reader.read<QString>("accountID");
    archive.captures = readUuidMap<Owner>(reader, "captures");
    return archive;
}

void KavroCameraCaptureArchive::toJson(JsonWriter& writer) const
{
    writer.write("schema", schema);
    writer.write("accountID", accountID);
    writeUuidMap(writer, "captures", captures);
}

bool KavroCameraCaptureArchive::isValid(const QString& account) const
{
    // An empty stored account is rejected even when the caller also passes an empty account.
    return schema == currentSchema && !accountID.isEmpty() && accountID == account
        && std::none_of(captures.begin(), captures.end(),
                        [](const Owner& owner) { return owner.controllerID.isEmpty(); });
}

bool KavroCameraCaptureArchive::verifiesOwner(const QUuid& captureID, const QUuid& projectID,
                                              const QString& controllerID, const QString& account) const
{
    if (!isValid(account))
        return false;
    // constFind looks the capture up without inserting an entry for an unknown ID.
    const auto owner = captures.constFind(captureID);
    return owner != captures.cend() && owner->projectID == projectID && owner->controllerID == controllerID;
}

void KavroCameraCaptureArchive::recordOwner(const QUuid& captureID, const QUuid& projectID,
                                            const QString& controllerID, const QString& account)
{
    // An already recorded capture ID is rejected, so an existing owner is never overwritten; the
    // new owner has neither flag set.
    if (!isValid(account) || controllerID.isEmpty() || captures.contains(captureID))
        throw VrelV2PeerFailure::identity();
    captures.insert(captureID, Owner{projectID, controllerID, std::nullopt, std::nullopt});
}

void KavroCameraCaptureArchive::markRetired(const QUuid& captureID, const QUuid& projectID,
                                            const QString& controllerID, const QString& account)
{
    if (!verifiesOwner(captureID, projectID, controllerID, account))
        throw VrelV2PeerFailure::identity();
    // The key is known to exist after verifiesOwner, so operator[] finds the entry rather than
    // inserting one.
    Owner& owner = captures[captureID];
    // Only an explicit true blocks retiring; nullopt or false allow it, and marking an already
    // retired capture again succeeds.
    if (owner.notDispatched == true)
        throw VrelV2PeerFailure::identity();
    owner.retired = true;
}

KavroCameraCaptureArchive KavroCameraCaptureArchive::fromLease(const QString& account,
                                                               const std::optional<QString>& controllerID,
                                                               const QMap<QUuid, QUuid>& captureProjects)
{
    if (account.isEmpty())
        throw VrelV2PeerFailure::identity();
    KavroCameraCaptureArchive archive;
    archive.accountID = account;
    // With no captures the controller is not needed, and the archive holds just the account.
    if (captureProjects.isEmpty())
        return archive;
    // Any capture requires a non-empty controller, which every owner then shares.
    if (!controllerID || controllerID->isEmpty())
        throw VrelV2PeerFailure::identity();
    for (auto it = captureProjects.begin(); it != captureProjects.end(); ++it)
        archive.captures.insert(it.key(), Owner{it.value(), *controllerID, std::nullopt, std::nullopt});
    return archive;
}

} // namespace kavro
