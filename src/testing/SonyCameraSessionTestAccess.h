#pragma once

// Reaches into a SonyCameraSession for tests: brings it to `connected`
// against the PTP/IP camera simulator and sets the state other operations
// would have set.
//
// connect() runs the session's own paired handshake against the simulator
// on loopback: only the description read is scripted (a loopback camera
// cannot pass the description address check), answering with the camera the
// options describe.

#include "sony/SonyCameraSession.h"

#include <QtCore/QString>
#include <qcoro/qcorotask.h>

namespace kavro {

class PtpIpCameraSimulator;

class SonyCameraSessionTestAccess {
public:
    struct Options {
        // The description offers combined transfer: with the simulator's
        // content operations, the session opens in transfer mode.
        bool supportsWirelessImport = true;
        bool startPolling = true;
    };

    // Connects `session` to `camera` (listening on loopback); the session's
    // configuration must name the camera's port. Throws the session's
    // published error when the handshake fails.
    static QCoro::Task<void> connect(SonyCameraSession& session, const PtpIpCameraSimulator& camera,
                                     Options options);
    static QCoro::Task<void> connect(SonyCameraSession& session, const PtpIpCameraSimulator& camera)
    {
        return connect(session, camera, Options {});
    }

    static std::shared_ptr<SonyPTPTransport> transport(const SonyCameraSession& session)
    {
        return session.m_transport;
    }
    // One property read with the session's transport and generation, the
    // wire taken as a listing would.
    static QCoro::Task<void> refresh(SonyCameraSession& session);

    static bool tryAcquireWire(SonyCameraSession& session) { return session.tryAcquireWire(); }
    static void setWireBusy(SonyCameraSession& session, bool busy) { session.m_wireBusy = busy; }
    static void setBusy(SonyCameraSession& session, bool busy) { session.m_isBusy = busy; }
    static void setPhase(SonyCameraSession& session, SonyConnectionPhase phase) { session.m_phase = phase; }
    static void setSupportsWirelessImport(SonyCameraSession& session, bool supports)
    {
        session.m_supportsWirelessImport = supports;
    }
    static void setActiveMovieTransaction(SonyCameraSession& session, std::optional<quint32> transaction)
    {
        session.m_activeMovieTransaction = transaction;
    }
    static void setStartAwaitingConfirmation(SonyCameraSession& session, bool awaiting)
    {
        session.m_startAwaitingConfirmation = awaiting;
    }
    static void setControls(SonyCameraSession& session, QSet<quint16> controls)
    {
        session.m_controls = std::move(controls);
    }
    static void setSupportedOperations(SonyCameraSession& session, QSet<quint16> operations)
    {
        session.m_supportedOperations = std::move(operations);
    }
    static void setSupportedEvents(SonyCameraSession& session, QSet<quint16> events)
    {
        session.m_supportedEvents = std::move(events);
    }
    static void setMovies(SonyCameraSession& session, QList<SonyCameraMovie> movies)
    {
        session.m_movies = std::move(movies);
    }
    static void setOriginalTransferError(SonyCameraSession& session, std::optional<QString> text)
    {
        session.m_originalTransferError = std::move(text);
    }
    static void setCameras(SonyCameraSession& session, QList<SonyDiscoveredCamera> cameras,
                           std::optional<SonyDiscoveredCamera> selected)
    {
        session.m_cameras = std::move(cameras);
        session.m_selectedCamera = std::move(selected);
    }
    // Publishes a failure as the session does when an operation fails.
    static void report(SonyCameraSession& session, const SonyCameraError& error)
    {
        session.report(error);
        session.publish();
    }
    static void setPreview(SonyCameraSession& session, std::optional<QByteArray> jpeg, QString status, bool enabled)
    {
        session.m_previewJPEG = std::move(jpeg);
        session.m_previewStatus = std::move(status);
        session.m_previewEnabled = enabled;
    }
    static void setOriginalTransfer(SonyCameraSession& session, std::optional<SonyOriginalTransferProgress> progress,
                                    std::optional<SonyOriginalTransferFigures> figures)
    {
        session.m_originalTransferProgress = std::move(progress);
        session.m_lastOriginalTransfer = std::move(figures);
    }
    static void setUSBConnection(SonyCameraSession& session, bool usb) { session.m_isUSBConnection = usb; }
    static void setLoadingMovies(SonyCameraSession& session, bool loading) { session.m_isLoadingMovies = loading; }
    // Marks an import as running (or none) without starting one.
    static void setOriginalTask(SonyCameraSession& session, std::optional<CancellationToken> task)
    {
        session.m_originalTask = std::move(task);
    }
    static void setPreviewEnabled(SonyCameraSession& session, bool enabled) { session.m_previewEnabled = enabled; }
    static void updateCanRecord(SonyCameraSession& session) { session.updateCanRecord(); }
    static QUuid beginAttempt(SonyCameraSession& session) { return session.beginAttempt(); }
    // The camera record the simulator's description would give.
    static SonyDiscoveredCamera simulatedCamera(bool supportsCombinedTransfer = true);
};

} // namespace kavro
