#pragma once

// A camera router over the real link coordinator (on a hand-driven link
// engine), the real account client over in-memory stores, fakes of its other
// collaborators and a router folder of its own.

#include "base/Files.h"
#include "coordination/tests/LinkCoordinatorTestSupport.h"
#include "router/KavroCameraRouter.h"
#include "router/KavroCameraRouterAdapters.h"
#include "testing/AsyncTest.h"
#include "testing/RouterFakes.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <memory>

namespace kavro {

// Sets the state that selection, REC and the camera side establish.
class KavroCameraRouterTestAccess {
public:
    explicit KavroCameraRouterTestAccess(KavroCameraRouter& router)
        : r(router)
    {
    }
    void select(std::optional<QString> peer, std::optional<QUuid> project, bool wired)
    {
        r.m_selectedPeer = peer;
        r.m_selectedProject = project;
        r.m_selectedWired = wired;
    }
    void setCapture(std::optional<QUuid> capture) { r.m_remoteCaptureID = capture; }
    void setStopped(bool stopped, std::optional<QString> object, std::optional<VrelV2OriginalReceipt> receipt)
    {
        r.m_remoteTakeStopped = stopped;
        r.m_remoteStoppedObjectID = std::move(object);
        r.m_remoteStoppedReceipt = std::move(receipt);
    }
    void setWatchRouteActive(bool active) { r.m_watchRouteActive = active; }
    void setProgress(std::optional<KavroOriginalCollectionProgress> progress)
    {
        r.m_originalCollectionProgress = std::move(progress);
    }
    void setSubscription(std::optional<KavroCameraRouter::PreviewSubscription> subscription)
    {
        r.m_previewSubscription = std::move(subscription);
    }
    void setLease(std::optional<KavroCameraRouter::Lease> lease) { r.m_lease = std::move(lease); }
    void setArchive(std::optional<KavroCameraCaptureArchive> archive) { r.m_captureArchive = std::move(archive); }
    void setDispatching(bool dispatching) { r.m_dispatching = dispatching; }
    void setControlsApplying(bool applying) { r.m_controlsApplying = applying; }
    void setBusy(bool busy) { r.m_busyHolds = busy ? 1 : 0; }
    void setNegotiatedCodec(const QString& codec) { r.m_negotiatedRemoteCodec = codec; }
    // Cancels the commands admitted so far; later ones get a fresh token.
    void cancelCommands()
    {
        r.m_commandCancellation.cancel();
        r.m_commandCancellation = CancellationToken();
    }

private:
    KavroCameraRouter& r;
};

} // namespace kavro

namespace kavro::testing {

inline QByteArray readBytes(const QString& path)
{
    return readSmallFile(path, 1 << 24);
}

class RouterFixture : public LinkCoordinatorFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(root.isValid());
        makeCoordinator();
        coordinatorAdapter = std::make_unique<KavroRouterCoordinatorAdapter>(*coordinator);
        makeRouter();
    }

    void makeRouter()
    {
        router.reset();
        KavroCameraRouterOptions options;
        options.applicationSupportPath = [path = rootPath()](const QString& relative) {
            return QDir::cleanPath(path + QLatin1Char('/') + relative);
        };
        options.decompressors = decompressors;
        options.validateOriginal = validateOriginal;
        options.handOverPoll = handOverPoll;
        router = std::make_unique<KavroCameraRouter>(
            KavroCameraRouterCollaborators{accountAdapter, *coordinatorAdapter, linkEngine, service, wire,
                                           localPreview, clock},
            std::move(options));
    }

    KavroCameraRouterTestAccess access() { return KavroCameraRouterTestAccess(*router); }

    // The folder the router's files go below; a crash test's child process
    // is handed its parent's.
    QString rootPath() const
    {
        const QString given = qEnvironmentVariable(kRootVariable);
        return given.isEmpty() ? root.path() : given;
    }
    static constexpr const char* kRootVariable = "KAVRO_ROUTER_TEST_ROOT";

    // The router folder of the account signed in now.
    QString folder() const { return router->accountFolder(); }
    void writeFile(const QString& name, const QByteArray& bytes) const
    {
        writeFileAtomically(folder() + QLatin1Char('/') + name, bytes);
    }
    bool exists(const QString& name) const { return QFileInfo::exists(folder() + QLatin1Char('/') + name); }

    QTemporaryDir root;
    QStringList journal;
    KavroRouterAccountAdapter accountAdapter{*account};
    std::unique_ptr<KavroRouterCoordinatorAdapter> coordinatorAdapter;
    FakeRouterLinkEngine linkEngine{&journal};
    FakeRouterCameraService service{&journal};
    FakeRouterWiredLink wire{&journal};
    FakeRouterLocalPreview localPreview;
    // The H.264 preview decoder's sessions; libavcodec's when empty.
    KavroH264DecompressorFactory decompressors;
    // The controller's check of a collected original; the real one when empty.
    std::function<QCoro::Task<MeasuredOriginal>(QString)> validateOriginal;
    // The hand-over's pause between looks; its limit runs on `clock`.
    std::chrono::milliseconds handOverPoll{1};
    std::unique_ptr<KavroCameraRouter> router;

};

} // namespace kavro::testing
