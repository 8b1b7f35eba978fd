#pragma once

#include "protocol/VrelLinkPeer.h"
#include "protocol/VrelLinkRole.h"
#include "protocol/VrelV2H264PreviewFrame.h"
#include "protocol/VrelV2PeerMessage.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class VrelLinkEngine;

// What the link coordinator uses of the link engine: its published state, its
// lifecycle, sending session messages, and the callbacks through which it
// hands over what verified peers send and how their sessions come and go. The real engine sits behind
// `KavroVrelLinkEngineFacade`; tests hand the coordinator an engine of their
// own. Everything runs on the main thread.
class KavroLinkEngineFacade : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isRunning() const = 0;
    virtual bool preparingAccount() const = 0;
    virtual QList<VrelLinkPeer> peers() const = 0;
    virtual VrelLinkRole role() const = 0;
    virtual QString deviceName() const = 0;
    virtual QString platformName() const = 0;
    virtual std::optional<QString> errorMessage() const = 0;
    // What advertising and discovery are doing, as the nearby panel shows it.
    virtual QString listenerStatus() const = 0;
    virtual QString discoveryStatus() const = 0;
    // The role advertised while running.
    virtual VrelLinkRole runningRole() const = 0;

    virtual void setRole(VrelLinkRole role) = 0;
    // Checks the signed-in account and its credential, then starts the link.
    virtual void prepareAccount() = 0;
    virtual void stop() = 0;
    // The user's Refresh: prepares the account when stopped, else browses and
    // dials afresh.
    virtual void refreshDiscovery() = 0;
    virtual void accountIdentityChanged(const std::optional<QString>& accountID,
                                        const std::optional<QString>& deviceID) = 0;
    // Throws when the peer is not verified or the message cannot be sent.
    virtual void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID) = 0;

    std::function<void(const VrelV2PeerMessage&, const QString&)> onSessionMessage;
    std::function<void(const QUuid&, const QByteArray&, const QString&)> onSessionPreview;
    std::function<void(const QUuid&, const VrelV2H264PreviewFrame&, const QString&)> onSessionH264Preview;
    std::function<void(const QUuid&, const QString&)> onSessionH264KeyframeNeeded;
    std::function<void(const QString&)> onSessionPeerDisconnected;
    std::function<void(const QString&)> onSessionPeerConnected;
    // Messages sent to the peer may be lost although it stays connected (the
    // session that carried them lost the duplicate decision).
    std::function<void(const QString&)> onSessionMessagesLost;

signals:
    void changed();
};

// The real link engine behind the coordinator's facade; owns the engine.
class KavroVrelLinkEngineFacade final : public KavroLinkEngineFacade {
    Q_OBJECT
public:
    explicit KavroVrelLinkEngineFacade(std::unique_ptr<VrelLinkEngine> engine, QObject* parent = nullptr);
    ~KavroVrelLinkEngineFacade() override;

    VrelLinkEngine& engine() { return *m_engine; }

    bool isRunning() const override;
    bool preparingAccount() const override;
    QList<VrelLinkPeer> peers() const override;
    VrelLinkRole role() const override;
    QString deviceName() const override;
    QString platformName() const override;
    std::optional<QString> errorMessage() const override;
    QString listenerStatus() const override;
    QString discoveryStatus() const override;
    VrelLinkRole runningRole() const override;
    void setRole(VrelLinkRole role) override;
    void prepareAccount() override;
    void stop() override;
    void refreshDiscovery() override;
    void accountIdentityChanged(const std::optional<QString>& accountID,
                                const std::optional<QString>& deviceID) override;
    void sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID) override;

private:
    std::unique_ptr<VrelLinkEngine> m_engine;
};

} // namespace kavro
