#pragma once

#include "model/KavroDeviceRole.h"
#include "model/KavroScript.h"
#include "projects/KavroCaptureProjectSource.h"

#include <QtCore/QObject>
#include <QtCore/QUuid>

#include <functional>
#include <optional>

namespace kavro {

// What the shell and its screens need of the services of other subsystems.
// KavroShellAdapters.h implements each over the real service.

// The account client, as the shell sees it: signed in exactly while a session
// is present; `changed` on every published change.
class KavroShellAccount : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The signed-in account, or nothing without a session.
    virtual std::optional<QString> sessionAccountID() const = 0;
signals:
    void changed();
};

// The link coordinator.
class KavroShellCoordinator : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual KavroDeviceRole role() const = 0;
    // Applies the coordinator's own rule for role changes (it may put the old
    // role back and publish its error).
    virtual void setRole(KavroDeviceRole role) = 0;
    virtual bool recording() const = 0;
    // The camera router's hook: absent until installed; absent counts as not busy.
    virtual std::optional<bool> cameraIsBusy() const = 0;
    virtual std::optional<QString> selectedPrompterID() const = 0;
    virtual bool remotePromptReady() const = 0;
    virtual void syncAccount() = 0;
    virtual void stop() = 0;
    // The coordinator's latest user-facing error (a refused role change …).
    virtual std::optional<QString> error() const { return std::nullopt; }
    // The name nearby devices see this device by.
    virtual QString deviceName() const = 0;
signals:
    void changed();
};

// The camera router (both sides, as far as the shell uses them). As a capture
// side it answers the project of its remote capture in flight.
class KavroShellCameraRouter : public KavroCaptureProjectSource {
    Q_OBJECT
public:
    using KavroCaptureProjectSource::KavroCaptureProjectSource;
    virtual void reloadForAccount() = 0;
    virtual std::optional<QUuid> remoteCaptureProjectID() const = 0;
    // Releases what was kept for recovering the take of a project that now
    // holds its saved original. Throws kavro::Error.
    virtual void clearCameraRecovery(const QUuid& projectID) = 0;

    std::optional<QUuid> captureProjectID() const final { return remoteCaptureProjectID(); }
};

// The recording camera service. As a capture side it answers the project of
// the capture in hand: the pending record's, else the prepared one.
class KavroShellCameraService : public KavroCaptureProjectSource {
    Q_OBJECT
public:
    using KavroCaptureProjectSource::KavroCaptureProjectSource;
    // The project of the pending capture record, when it names one.
    virtual std::optional<QUuid> pendingProjectID() const = 0;
    virtual std::optional<QUuid> preparingProjectID() const = 0;
    // Loads the take the signed-in account holds (none when signed out);
    // nothing changes when that account's state is loaded already.
    virtual void reloadForAccount() = 0;

    std::optional<QUuid> captureProjectID() const final
    {
        if (const auto pending = pendingProjectID())
            return pending;
        return preparingProjectID();
    }
};

// The Watch bridge: active while someone is signed in.
class KavroShellWatchBridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual void activate() = 0;
    virtual void deactivate() = 0;
};

class KavroPage;
class KavroCaptureView;
struct KavroCollectedOriginal;

// The services handed to the root and the screens below it.
struct KavroShellServices {
    KavroShellAccount* account = nullptr;
    KavroShellCoordinator* coordinator = nullptr;
    KavroShellCameraRouter* cameraRouter = nullptr;
    KavroShellCameraService* cameraService = nullptr;
    KavroShellWatchBridge* watchBridge = nullptr;

    // Builders of other areas' screens, which the composition root gives
    // their collaborators: the script library (picking a script calls the
    // action), the account screen and the teleprompter screens.
    using ScriptSelectAction = std::function<void(const KavroScript&)>;
    std::function<KavroPage*(ScriptSelectAction)> makeScriptLibrary;
    std::function<KavroPage*()> makeAccountView;
    // The screen of a device in the Teleprompter role.
    std::function<KavroPage*()> makeTeleprompterView;
    // The screen of a device in the Camera role.
    std::function<KavroPage*()> makeCameraDeviceView;
    // The teleprompter setup of one project, given its identity and script.
    std::function<KavroPage*(QUuid, QString)> makePrompterSetupView;
    // The capture screen of one project: its identity, script, tallest
    // preview, whether it offers the video import, and what receives the
    // verified original after Next.
    using RecordedAction = std::function<void(const KavroCollectedOriginal&)>;
    std::function<KavroCaptureView*(QUuid, QString, double, bool, RecordedAction)> makeCaptureView;
    // The editor screen ("Edit & export") of one project.
    std::function<KavroPage*(QUuid)> makeEditView;
};

} // namespace kavro
