/*
 * Adapts an owned VrelLinkEngine to the KavroLinkEngineFacade interface. Each state query and
 * command is forwarded unchanged to the engine. The engine's seven session callbacks are bound to
 * lambdas, and each lambda calls the facade callback of the same name only if that callback is set
 * at that moment. The engine's changed signal is relayed as the facade's changed. The destructor
 * clears those seven engine callbacks and the signal connection before the engine itself is
 * destroyed with m_engine, which happens after the destructor body.
 */
#include "coordination/KavroLinkEngineFacade.h"

#include "link/VrelLinkEngine.h"

namespace kavro {

KavroVrelLinkEngineFacade::KavroVrelLinkEngineFacade(std::unique_ptr<VrelLinkEngine> engine, QObject* parent)
    : KavroLinkEngineFacade(parent)
    , m_engine(std::move(engine))
{
    // The facade's callbacks are read at delivery time, so whoever installs
    // them later (the coordinator) receives everything from then on.
    m_engine->onSessionMessage = [this](const VrelV2PeerMessage& message, const QString& peer) {
        // An unset facade callback silently drops the event. The check runs on every delivery, so
        // a callback installed or replaced later takes effect from the next event.
        if (onSessionMessage)
            onSessionMessage(message, peer);
    };
    m_engine->onSessionPreview = [this](const QUuid& project, const QByteArray& data, const QString& peer) {
        if (onSessionPreview)
            onSessionPreview(project, data, peer);
    };
    m_engine->onSessionH264Preview = [this](const QUuid& project, const VrelV2H264PreviewFrame& frame,
                                            const QString& peer) {
        if (onSessionH264Preview)
            onSessionH264Preview(project, frame, peer);
    };
    m_engine->onSessionH264KeyframeNeeded = [this](const QUuid& project, const QString& peer) {
        if (onSessionH264KeyframeNeeded)
            onSessionH264KeyframeNeeded(project, peer);
    };
    m_engine->onSessionPeerDisconnected = [this](const QString& peer) {
        if (onSessionPeerDisconnected)
            onSessionPeerDisconnected(peer);
    };
    m_engine->onSessionPeerConnected = [this](const QString& peer) {
        if (onSessionPeerConnected)
            onSessionPeerConnected(peer);
    };
    m_engine->onSessionMessagesLost = [this](const QString& peer) {
        if (onSessionMessagesLost)
            onSessionMessagesLost(peer);
    };
    // This connects a signal to a signal, so each engine change emits the facade's changed with no
    // handler in between.
    connect(m_engine.get(), &VrelLinkEngine::changed, this, &KavroLinkEngineFacade::changed);
}

KavroVrelLinkEngineFacade::~KavroVrelLinkEngineFacade()
{
    // The engine outlives this body until m_engine is destroyed. Clearing the lambdas first means
    // the engine cannot reach this facade through a captured this while the facade is being torn
    // down.
    m_engine->onSessionMessage = {};
    m_engine->onSessionPreview = {};
    m_engine->onSessionH264Preview = {};
    m_engine->onSessionH264KeyframeNeeded = {};
    m_engine->onSessionPeerDisconnected = {};
    m_engine->onSessionPeerConnected = {};
    m_engine->onSessionMessagesLost = {};
    // Removes every connection from the engine to this object, including the changed relay made in
    // the constructor.
    disconnect(m_engine.get(), nullptr, this, nullptr);
}

// These are plain forwards. Return values and any exception the engine throws pass through
// unchanged.
bool KavroVrelLinkEngineFacade::isRunning() const { return m_engine->isRunning(); }
bool KavroVrelLinkEngineFacade::preparingAccount() const { return m_engine->preparingAccount(); }
QList<VrelLinkPeer> KavroVrelLinkEngineFacade::peers() const { return m_engine->peers(); }
VrelLinkRole KavroVrelLinkEngineFacade::role() const { return m_engine->role(); }
QString KavroVrelLinkEngineFacade::deviceName() const { return m_engine->deviceName(); }
QString KavroVrelLinkEngineFacade::platformName() const { return m_engine->platformName(); }
std::optional<QString> KavroVrelLinkEngineFacade::errorMessage() const { return m_engine->errorMessage(); }
QString KavroVrelLinkEngineFacade::listenerStatus() const { return m_engine->listenerStatus(); }
QString KavroVrelLinkEngineFacade::discoveryStatus() const { return m_engine->discoveryStatus(); }
VrelLinkRole KavroVrelLinkEngineFacade::runningRole() const { return m_engine->runningRole(); }
void KavroVrelLinkEngineFacade::setRole(VrelLinkRole role) { m_engine->setRole(role); }
void KavroVrelLinkEngineFacade::prepareAccount() { m_engine->prepareAccount(); }
void KavroVrelLinkEngineFacade::stop() { m_engine->stop(); }
void KavroVrelLinkEngineFacade::refreshDiscovery() { m_engine->refreshDiscovery(); }

void KavroVrelLinkEngineFacade::accountIdentityChanged(const std::optional<QString>& accountID,
                                                       const std::optional<QString>& deviceID)
{
    m_engine->accountIdentityChanged(accountID, deviceID);
}

void KavroVrelLinkEngineFacade::sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    // This does not catch anything, so an exception from the engine for an unverified peer or a
    // failed send reaches the caller.
    m_engine->sendSessionMessage(message, peerID);
}

} // namespace kavro
