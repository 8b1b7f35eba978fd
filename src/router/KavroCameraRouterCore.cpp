// The shared core of the camera router: its collaborators, the status and
// error lines and the lease read again at activation. The account's folder,
// its files and the lease's writes are in KavroCameraRouterAccount.cpp.

#include "router/KavroCameraRouterCore.h"

#include "base/Error.h"
#include "base/Files.h"

namespace kavro {

// Collaborators are held by reference; the core owns only its options and the lease writer's
// queue.
KavroCameraRouterCore::KavroCameraRouterCore(KavroCameraRouterCollaborators collaborators,
                                             KavroCameraRouterOptions options)
    : m_account(collaborators.account)
    , m_coordinator(collaborators.coordinator)
    , m_linkEngine(collaborators.linkEngine)
    , m_localPreview(collaborators.localPreview)
    , m_clock(collaborators.clock)
    , m_options(std::move(options))
    , m_service(collaborators.service)
    , m_wire(collaborators.wire)
    , m_leaseWriter(std::make_unique<SerialQueue>(QStringLiteral("camera lease writer")))
{
}

KavroCameraRouterCore::~KavroCameraRouterCore() = default;

QString KavroCameraRouterCore::failureText(const std::exception& failure)
{
    // An Error carries its own user-facing message; any other exception falls back to what(), read
    // as UTF-8.
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromUtf8(failure.what());
}

std::optional<QString> KavroCameraRouterCore::signedInAccountID() const
{
    if (const std::optional<VrelV2AccountSession> session = m_account.session())
        return session->accountID;
    return std::nullopt;
}

void KavroCameraRouterCore::setStatus(const QString& status)
{
    m_status = status;
    publish();
}

void KavroCameraRouterCore::setError(const QString& error)
{
    m_error = error;
    publish();
}

void KavroCameraRouterCore::restoreLeaseAtActivation()
{
    const std::optional<QString> account = signedInAccountID();
    // Nothing is read again when the held lease already belongs to the signed-in account, or when
    // there is neither a lease nor an account; a lease of account A with B signed in, or no lease
    // with A signed in, is read again.
    if (m_lease ? (account && m_lease->accountID == *account) : !account)
        return;
    std::optional<Lease> lease;
    try {
        lease = Lease::decodeFile(readSmallFile(leaseURL(), kMaximumLeaseBytes));
    } catch (const Error&) {
        // A file that cannot be read or decoded counts as no lease; exceptions other than Error
        // still propagate.
        lease.reset();
    }
    // A lease on disk for another account, or any lease with nobody signed in, is discarded, so
    // m_lease only ever names the signed-in account.
    if (!account || (lease && lease->accountID != *account))
        lease.reset();
    m_lease = std::move(lease);
}

} // namespace kavro
