/*
 * Test-only helpers that assign KavroCameraService's members directly, so a test can start from a
 * phase, source, pending take, progress, candidates, error, preview or busy flags without running
 * the operations that would set them. Only setPreparing announces the change; every other setter
 * assigns silently.
 */
#pragma once

// Reaches into a KavroCameraService for tests: sets the state that other
// operations (source switching, REC, Stop / Recover) would have set.

#include "camera/KavroCameraService.h"

namespace kavro {

// Every member is static and takes the service by reference, so the helpers keep no state of their
// own.
class KavroCameraServiceTestAccess {
public:
    using Service = KavroCameraService;

    static void setSource(Service& service, Service::Source source) { service.m_source = source; }
    static void setPhase(Service& service, Service::Phase phase) { service.m_phase = phase; }
    static void setOrientation(Service& service, KavroRecordingOrientation orientation)
    {
        service.m_orientation = orientation;
    }
    static void setPending(Service& service, std::optional<Service::Pending> pending)
    {
        service.m_pending = std::move(pending);
    }
    static void setPreparing(Service& service, std::optional<QUuid> projectID, std::optional<QUuid> captureID)
    {
        service.m_preparingProjectID = projectID;
        service.m_preparingCaptureID = captureID;
        // After both IDs are set, publish runs, so listeners see the preparing project and capture
        // together.
        service.publish();
    }
    static void setProgress(Service& service, std::optional<KavroOriginalCollectionProgress> progress)
    {
        service.m_originalCollectionProgress = std::move(progress);
    }
    static void setSonyCandidates(Service& service, QList<SonyCameraMovie> movies)
    {
        service.m_sonyCandidates = std::move(movies);
    }
    static void setError(Service& service, std::optional<QString> error) { service.m_error = std::move(error); }
    static void setPreview(Service& service, std::optional<KavroCameraPreviewInfo> info,
                           std::optional<KavroH264PreviewDiagnostics> diagnostics)
    {
        service.m_previewInfo = std::move(info);
        service.m_h264PreviewDiagnostics = std::move(diagnostics);
    }
    // The flags are taken in a fixed order: orientation, controls, preferences, then format.
    static void setBusyFlags(Service& service, bool orientation, bool controls, bool preferences, bool format)
    {
        service.m_orientationChanging = orientation;
        service.m_controlsApplying = controls;
        service.m_preferencesRestoring = preferences;
        service.m_formatChanging = format;
    }
};

} // namespace kavro
