/*
 * Writes MacCaptureController's internal flags, its active capture record and its controls
 * directly, and reports whether a REC or STOP wait is pending, so a test can set up a state and
 * then call the public operations. The setters only assign fields and publish no change of their
 * own.
 */
#pragma once

// Sets the controller's recording state directly, for tests that start from
// a state REC, STOP and finalization would otherwise have to reach.
#include "capture/MacCaptureController.h"

namespace kavro {

class MacCaptureControllerTestAccess {
public:
    static void setRecording(MacCaptureController& c, bool on) { c.m_isRecording = on; }
    static void setTransitioning(MacCaptureController& c, bool on) { c.m_isTransitioning = on; }
    // With on, the record gets a fresh capture identity, fixed account and file names, and the
    // selected device, or an empty device when none is selected; with off, the active capture is
    // cleared.
    static void setActive(MacCaptureController& c, bool on)
    {
        if (on)
            c.m_active = MacCaptureController::CaptureRecord{QStringLiteral("account"), QUuid::createUuid(),
                                                             c.m_selectedID.value_or(QString()), QStringLiteral("x.mov"), {}};
        else
            c.m_active.reset();
    }
    static void setActive(MacCaptureController& c, MacCaptureController::CaptureRecord record)
    {
        c.m_active = std::move(record);
    }
    static void setControlsBusy(MacCaptureController& c, bool on) { c.m_controlsBusy = on; }
    static void setPreviewPreparing(MacCaptureController& c, bool on) { c.m_previewPreparing = on; }
    static void setFinalizing(MacCaptureController& c, bool on) { c.m_finalizing = on; }
    static void clearControls(MacCaptureController& c) { c.m_controls.reset(); }
    // True while REC is waiting on its start wait; stopWaits does the same for STOP. Tests poll
    // these to know that a request has reached that point.
    static bool startWaits(const MacCaptureController& c) { return c.m_startWait != nullptr; }
    static bool stopWaits(const MacCaptureController& c) { return c.m_stopWait != nullptr; }
};

} // namespace kavro
