#pragma once

// Fakes of the camera router's collaborators (router/KavroCameraRouterServices.h)
// for tests of the router and of the screens that show it. Each records what
// it was asked; the test sets what it answers. A shared journal, when given,
// names the calls in the order they happened.

#include "base/Error.h"
#include "base/Waiter.h"
#include "protocol/VrelV2PeerFailure.h"
#include "router/KavroCameraRouterServices.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <memory>

#include <optional>
#include <utility>

namespace kavro::testing {

class FakeRouterCameraService final : public KavroRouterCameraService {
public:
    explicit FakeRouterCameraService(QStringList* journal = nullptr)
        : m_journal(journal)
    {
    }

    bool busy = false;
    std::optional<QUuid> pendingProject;
    std::optional<QUuid> pendingCapture;
    std::optional<QUuid> preparingProject;
    int reloads = 0;
    int refreshes = 0;
    QList<QUuid> released;
    // Thrown by releaseSavedCapture when set.
    std::optional<Error> releaseFailure;
    std::function<void(const QByteArray&)> onPreview;
    std::function<void(const VrelV2H264PreviewFrame&)> onH264Preview;
    std::function<void(const KavroCameraPreviewInfo&)> onPreviewInfo;
    QList<std::pair<quint64, bool>> completions;

    bool isBusy() const override { return busy; }
    std::optional<QUuid> pendingProjectID() const override { return pendingProject; }
    std::optional<QUuid> pendingCaptureID() const override { return pendingCapture; }
    std::optional<QUuid> preparingProjectID() const override { return preparingProject; }
    void reloadState() override
    {
        ++reloads;
        note(QStringLiteral("service.reloadState"));
    }
    QCoro::Task<void> refresh() override
    {
        ++refreshes;
        note(QStringLiteral("service.refresh"));
        co_return;
    }
    void releaseSavedCapture(const QUuid& projectID) override
    {
        if (releaseFailure)
            throw *releaseFailure;
        released.append(projectID);
        pendingProject.reset();
        pendingCapture.reset();
    }
    void setOnPreview(std::function<void(const QByteArray&)> hook) override { onPreview = std::move(hook); }
    void setOnH264Preview(std::function<void(const VrelV2H264PreviewFrame&)> hook) override
    {
        onH264Preview = std::move(hook);
    }
    void setOnPreviewInfo(std::function<void(const KavroCameraPreviewInfo&)> hook) override
    {
        onPreviewInfo = std::move(hook);
    }
    void completeLocalPreviewTransport(const VrelV2H264PreviewFrame& frame, bool delivered) override
    {
        completions.append({frame.sequence, delivered});
    }

private:
    void note(const QString& call)
    {
        if (m_journal)
            m_journal->append(call);
    }
    QStringList* m_journal;
};

class FakeRouterWiredLink final : public KavroRouterWiredLink {
public:
    explicit FakeRouterWiredLink(QStringList* journal = nullptr)
        : m_journal(journal)
    {
    }

    // One request as the router sent it; the test may answer it later
    // through its waiter.
    struct SentRequest {
        VrelV2PeerMessage message;
        double timeoutSeconds = 0;
        std::shared_ptr<Waiter<VrelV2PeerMessage>> waiter;
    };

    int starts = 0;
    int hookInstallations = 0;
    Hooks hooks;
    std::optional<VrelLinkFileProgress> progress;
    QList<SentRequest> requests;
    // The scripted camera: answers a request as it is sent (its reply, or
    // what it throws). A request it answers with nothing stays open.
    std::function<std::optional<VrelV2PeerMessage>(const VrelV2PeerMessage&)> respond;

    QCoro::Task<void> start() override
    {
        ++starts;
        if (m_journal)
            m_journal->append(QStringLiteral("wire.start"));
        co_return;
    }
    std::optional<VrelLinkFileProgress> originalTransferProgress() const override { return progress; }
    void installHooks(Hooks installed) override
    {
        ++hookInstallations;
        hooks = std::move(installed);
    }
    void publishProgress(std::optional<VrelLinkFileProgress> value)
    {
        progress = std::move(value);
        emit changed();
    }
    QCoro::Task<VrelV2PeerMessage> request(VrelV2PeerMessage message, double timeoutSeconds) override
    {
        auto waiter = Waiter<VrelV2PeerMessage>::make();
        requests.append({message, timeoutSeconds, waiter});
        if (m_journal)
            m_journal->append(QStringLiteral("wire.request"));
        if (!message.isValid()) {
            waiter->fail(VrelV2PeerFailure::oversized());
        } else if (respond) {
            try {
                if (std::optional<VrelV2PeerMessage> reply = respond(message))
                    waiter->resolve(std::move(*reply));
            } catch (...) {
                waiter->fail(std::current_exception());
            }
        }
        return awaitReply(std::move(waiter));
    }

private:
    static QCoro::Task<VrelV2PeerMessage> awaitReply(std::shared_ptr<Waiter<VrelV2PeerMessage>> waiter)
    {
        auto awaiting = Waiter<VrelV2PeerMessage>::wait(std::move(waiter));
        VrelV2PeerMessage reply = co_await awaiting;
        co_return reply;
    }
    QStringList* m_journal;
};

class FakeRouterLinkEngine final : public KavroRouterLinkEngine {
public:
    QList<VrelLinkPeer> rows;
    std::optional<VrelLinkFileProgress> progress;
    QMap<QString, VerifiedSession> sessions;

    QList<VrelLinkPeer> peers() const override { return rows; }
    std::optional<VrelLinkFileProgress> fileProgress() const override { return progress; }
    std::optional<VerifiedSession> verifiedSession(const QString& peerID) const override
    {
        const auto it = sessions.constFind(peerID);
        if (it == sessions.cend())
            return std::nullopt;
        return *it;
    }
    void publishProgress(std::optional<VrelLinkFileProgress> value)
    {
        progress = std::move(value);
        emit changed();
    }
};

class FakeRouterLocalPreview final : public KavroRouterLocalPreview {
public:
    QList<std::pair<bool, QString>> calls;
    void setEnabled(bool enabled, const QString& codec) override { calls.append({enabled, codec}); }
};

} // namespace kavro::testing
