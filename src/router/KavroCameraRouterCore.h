#pragma once

// What both sides of the camera router share: the collaborators, the
// signed-in account's router folder and its files, the camera side's control
// lease and capture-ownership archive, and the status and error lines. The
// controller side (KavroCameraRouterController) and the camera side
// (KavroCameraRouterCameraSide) are built over it; KavroCameraRouter, the one
// object the rest of the application holds, owns the core and both sides and
// publishes their changes.
//
// Main thread only, except where a member says otherwise.

#include "base/SerialQueue.h"
#include "model/PlayableOriginal.h"
#include "preview/KavroH264Decompressor.h"
#include "protocol/VrelLinkPeer.h"
#include "router/KavroCameraCaptureArchive.h"
#include "router/KavroCameraRouterLease.h"
#include "router/KavroCameraRouterServices.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class Clock;

// The objects the router works with; each must outlive it.
struct KavroCameraRouterCollaborators {
    KavroRouterAccount& account;
    KavroRouterCoordinator& coordinator;
    KavroRouterLinkEngine& linkEngine;
    KavroRouterCameraService& service;
    KavroRouterWiredLink& wire;
    KavroRouterLocalPreview& localPreview;
    const Clock& clock;
};

struct KavroCameraRouterOptions {
    // The application-support path of a relative path ("KavroVrel/…");
    // the user's own application-support folder when empty.
    std::function<QString(const QString& relativePath)> applicationSupportPath;
    // The decoder of the selected camera's H.264 preview; libavcodec when empty.
    KavroH264DecompressorFactory decompressors;
    // The controller's check of a collected original (playable, its size and
    // SHA-256); validatePlayableOriginal when empty.
    std::function<QCoro::Task<MeasuredOriginal>(QString path)> validateOriginal;
    // The pause between two looks of the camera side's hand-over wait. The
    // wait's limit is counted on the clock's uptime, so tests move the clock
    // and shorten only this.
    std::chrono::milliseconds handOverPoll{100};
};

class KavroCameraRouterCore {
public:
    using Lease = KavroCameraRouterLease;

    static constexpr auto kLeaseFileName = "lease.json";
    static constexpr auto kCaptureArchiveFileName = "capture-owners.json";
    // The longest router record read back; anything larger is refused unread.
    // The lease keeps only what replay needs (kLeaseRequestsPerKind), far
    // below its limit.
    static constexpr qint64 kMaximumLeaseBytes = 64 * 1024 * 1024;
    // How many of the newest requests of each kind the lease keeps for
    // replay, besides those about the capture the camera holds now.
    static constexpr qsizetype kLeaseRequestsPerKind = 16;
    static constexpr qint64 kMaximumArchiveBytes = 16 * 1024 * 1024;

    static constexpr auto kArchiveLoadFailureText =
        "Camera ownership could not be verified. Retained originals need review; recording is blocked.";

    KavroCameraRouterCore(const KavroCameraRouterCore&) = delete;
    KavroCameraRouterCore& operator=(const KavroCameraRouterCore&) = delete;

    void setStatus(const QString& status);
    // The settings panel shows a remote quality change's failure here too.
    void setError(const QString& error);
    // The user-facing sentence of any failure: an Error's message, else its what().
    static QString failureText(const std::exception& failure);

    // ---- Account folder and records (KavroCameraRouterAccount.cpp) ----
    // The signed-in account's router folder (resolved on every call).
    QString accountFolder() const;
    QString leaseURL() const;
    QString captureArchiveURL() const;
    // Prunes the lease to what replay needs and writes it ("null" without
    // one) atomically on the lease's writer thread; saves reach the disk in
    // the order they were asked for. Throws the file error.
    QCoro::Task<void> writeLease();
    // writeLease for the rare paths that cannot wait as a task (activation,
    // a never-dispatched proof): blocks until the write is done.
    void saveLease();
    // Writes the archive once it is usable for the signed-in account. Throws
    // VrelV2PeerFailure::identity() (nothing written) or the file error.
    void saveCaptureArchive();
    // The account-verified peer of the link engine with this identifier
    // (also connected, when asked).
    std::optional<VrelLinkPeer> verifiedLinkPeer(const QString& deviceID, bool connected) const;

    // ---- Published state (each change emits the router's changed()) ----
    const QString& status() const { return m_status; }
    const std::optional<QString>& error() const { return m_error; }
    const std::optional<QString>& activeAccountID() const { return m_activeAccountID; }
    const std::optional<Lease>& lease() const { return m_lease; }
    const std::optional<KavroCameraCaptureArchive>& captureArchive() const { return m_captureArchive; }
    const std::optional<QString>& archiveLoadFailure() const { return m_archiveLoadFailure; }
    KavroRouterCameraService& service() const { return m_service; }
    KavroRouterWiredLink& wire() const { return m_wire; }

protected:
    KavroCameraRouterCore(KavroCameraRouterCollaborators collaborators, KavroCameraRouterOptions options);
    ~KavroCameraRouterCore();

    // What the router object provides to both sides: its change notices and
    // the QObject that carries its lifetime (a QPointer to it goes null when
    // the router is gone; queued calls use it as their context).
    virtual void publish() = 0;
    virtual void publishPreview() = 0;
    virtual QObject* routerObject() = 0;
    // The coordinator's questions about the whole router, installed again.
    virtual void installCoordinatorQuestions() = 0;
    // The controller side takes the camera's preview notice that reaches
    // the camera side's command entry; true when taken.
    virtual bool takeControllerPreviewNotice(const VrelV2PeerMessage& request, const QString& peerID) = 0;

    std::optional<QString> signedInAccountID() const;
    // Writes one router file atomically, mode 0600, in its folder and the
    // folder above made 0700. Throws the file error.
    static void writeRouterFile(const QString& path, const QByteArray& bytes);
    // The file's bytes, or nothing when nothing exists at `path`. Throws
    // every other failure (a link, a folder, a file over `maxBytes`, a read error).
    static std::optional<QByteArray> readExistingFile(const QString& path, qint64 maxBytes);
    // Prunes the lease and returns the write of its state now, for the writer thread.
    std::function<void()> leaseWrite();
    // The lease of the signed-in account read again at activation.
    void restoreLeaseAtActivation();

    KavroRouterAccount& m_account;
    KavroRouterCoordinator& m_coordinator;
    KavroRouterLinkEngine& m_linkEngine;
    KavroRouterLocalPreview& m_localPreview;
    const Clock& m_clock;
    KavroCameraRouterOptions m_options;
    KavroRouterCameraService& m_service;
    KavroRouterWiredLink& m_wire;

    QString m_status;
    std::optional<QString> m_error;
    std::optional<QString> m_activeAccountID;
    std::optional<Lease> m_lease;
    // The lease's requests of this run, oldest first (pruning keeps the newest).
    QList<QUuid> m_leaseOrder;
    // Encodes and writes the lease off the main thread, one save at a time.
    std::unique_ptr<SerialQueue> m_leaseWriter;
    std::optional<KavroCameraCaptureArchive> m_captureArchive;
    std::optional<QString> m_archiveLoadFailure;

private:
    friend class KavroCameraRouterTestAccess;
};

} // namespace kavro
