#pragma once

#include "account/VrelV2AccountRecords.h"
#include "protocol/KavroWatchContext.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

class VrelV2Account;

// Watch control on this computer. A Watch never connects to a desktop: its
// paired phone relays its requests as peer messages, which the link
// coordinator serves. The bridge therefore carries no traffic; it keeps the
// state that follows the account (whether Watch control is active, a
// generation renewed with every session change, a status sentence) for the
// shell, its only caller, which activates it while someone is signed in and
// deactivates it on sign-out. Main thread only.
class KavroWatchBridge final : public QObject {
    Q_OBJECT
public:
    static constexpr auto kAvailableStatus = "Apple Watch controls are available through the paired iPhone.";
    static constexpr auto kSignInStatus = "Sign in to Kavro Vrel on the paired iPhone to use Watch controls.";

    // Follows `account`'s session from now on, the current one included.
    explicit KavroWatchBridge(const VrelV2Account& account, QObject* parent = nullptr);
    ~KavroWatchBridge() override;

    // ---- published ------------------------------------------------------------
    // No Watch pairs with or reaches this computer directly: these stay false.
    bool paired() const { return m_paired; }
    bool watchAppInstalled() const { return m_watchAppInstalled; }
    bool reachable() const { return m_reachable; }
    const QString& status() const { return m_status; }
    // Always absent here: contexts go to the phone in the coordinator's replies.
    const std::optional<KavroWatchContext>& context() const { return m_context; }

    // ---- not published ----------------------------------------------------------
    bool active() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    QUuid generation() const { return m_generation; }
    bool commandInFlight() const { return m_commandInFlight; }
    QUuid contextOperationID() const { return m_contextOperationID; }

    // Sign-out: inactive, unreachable, no context, a new generation and the
    // sign-in sentence (which a later activation keeps).
    void deactivate();

signals:
    void changed();

private:
    void sessionDelivered();

    const VrelV2Account& m_account;
    bool m_paired = false;
    bool m_watchAppInstalled = false;
    bool m_reachable = false;
    QString m_status = QString::fromUtf8(kAvailableStatus);
    std::optional<KavroWatchContext> m_context;
    bool m_active = false;
    QUuid m_generation = QUuid::createUuid();
    bool m_commandInFlight = false;
    QUuid m_contextOperationID = QUuid::createUuid();
    // The session last acted on (outer absent: none yet).
    std::optional<std::optional<VrelV2AccountSession>> m_seenSession;
    QMetaObject::Connection m_observation;
};

} // namespace kavro
