/*
 * Test doubles for the shell's services. Most fakes append "service.method" entries to one shared
 * CallLog, so a test can check the order of calls across services. Public fields are knobs a test
 * sets before acting, and each publish() emits changed() so the test decides when the shell sees
 * new state. FakeServices owns every fake and hands out a KavroShellServices that points at them.
 * Its page factories return FakeScreen titles, except the capture view, which runs a real capture
 * model over the capturetest fakes and a project store in a temporary folder.
 */
#pragma once

#include "app/KavroShellServices.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "recording/tests/CaptureScreenFakes.h"
#include "recording/ui/KavroCaptureView.h"
#include "base/Error.h"
#include "style/KavroPage.h"

#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace kavro::shelltest {

// Services that record every call into one shared log, so tests can check order.
struct CallLog {
    // Entries go in the order calls happen, and tests compare the whole list.
    QStringList calls;
};

class FakeAccount : public KavroShellAccount {
public:
    explicit FakeAccount(CallLog& log) : m_log(log) {}
    std::optional<QString> sessionAccountID() const override { return m_accountID; }
    // This emits changed() even when the ID is the same, so a test sees a notification for every
    // call.
    void setSession(std::optional<QString> accountID)
    {
        m_accountID = std::move(accountID);
        emit changed();
    }
    // A renewed token: the session changes but its account does not.
    void renewToken() { emit changed(); }

private:
    CallLog& m_log;
    std::optional<QString> m_accountID;
};

class FakeCoordinator : public KavroShellCoordinator {
public:
    FakeCoordinator(CallLog& log, FakeAccount& account) : m_log(log), m_account(account) {}
    KavroDeviceRole role() const override { return m_role; }
    void setRole(KavroDeviceRole role) override
    {
        m_log.calls << QStringLiteral("coordinator.setRole");
        // The call is still logged, but the role stays and no changed() is emitted, as when a real
        // coordinator turns a role change down.
        if (refuseRoleChanges)
            return;
        m_role = role;
        emit changed();
    }
    bool recording() const override { return isRecording; }
    std::optional<bool> cameraIsBusy() const override { return busyHook; }
    std::optional<QString> selectedPrompterID() const override { return prompter; }
    bool remotePromptReady() const override { return promptReady; }
    void syncAccount() override
    {
        m_log.calls << QStringLiteral("coordinator.syncAccount");
        // An expired session ends here unless a recording or busy camera holds it.
        if (sessionExpired && !isRecording && !busyHook.value_or(false)) {
            sessionExpired = false;
            m_account.setSession(std::nullopt);
        }
    }
    void stop() override { m_log.calls << QStringLiteral("coordinator.stop"); }
    QString deviceName() const override { return QStringLiteral("Test computer"); }
    void publish() { emit changed(); }

    // Tests start in the control role with nothing recording and no prompter chosen.
    KavroDeviceRole m_role = KavroDeviceRole::control;
    bool refuseRoleChanges = false;
    bool isRecording = false;
    std::optional<bool> busyHook;
    std::optional<QString> prompter;
    bool promptReady = false;
    bool sessionExpired = false;

private:
    CallLog& m_log;
    FakeAccount& m_account;
};

class FakeRouter : public KavroShellCameraRouter {
public:
    explicit FakeRouter(CallLog& log) : m_log(log) {}
    void reloadForAccount() override { m_log.calls << QStringLiteral("router.reloadForAccount"); }
    std::optional<QUuid> remoteCaptureProjectID() const override { return remoteProject; }
    void clearCameraRecovery(const QUuid&) override
    {
        m_log.calls << QStringLiteral("router.clearCameraRecovery");
        // failRelease is checked first, so when both flags are set the kavro::Error carrying
        // releaseFailure is thrown.
        if (failRelease)
            throw Error(releaseFailure);
        if (failUnexpectedly)
            throw 42; // neither a kavro::Error nor a standard exception
    }
    void publish() { emit changed(); }

    std::optional<QUuid> remoteProject;
    bool failRelease = false;
    QString releaseFailure = QStringLiteral("The remote response did not match this capture’s identity.");
    bool failUnexpectedly = false;

private:
    CallLog& m_log;
};

class FakeCameraService : public KavroShellCameraService {
public:
    std::optional<QUuid> pendingProjectID() const override { return pending; }
    std::optional<QUuid> preparingProjectID() const override { return preparing; }
    // Reloads are only counted and never logged, so they do not show in CallLog ordering.
    void reloadForAccount() override { ++reloads; }
    void publish() { emit changed(); }

    std::optional<QUuid> pending;
    std::optional<QUuid> preparing;
    int reloads = 0;
};

class FakeWatchBridge : public KavroShellWatchBridge {
public:
    explicit FakeWatchBridge(CallLog& log) : m_log(log) {}
    void activate() override { m_log.calls << QStringLiteral("watch.activate"); }
    void deactivate() override { m_log.calls << QStringLiteral("watch.deactivate"); }

private:
    CallLog& m_log;
};

// A screen of another area, standing for the real one in shell tests.
class FakeScreen : public KavroPage {
public:
    explicit FakeScreen(QString title) : m_title(std::move(title)) {}
    QString navigationTitle() const override { return m_title; }

private:
    QString m_title;
};

// Members are built in declaration order. log has to come before the fakes that keep a reference
// to it, account before coordinator, and captureDir before captureProjects, which is built from
// its path.
struct FakeServices {
    CallLog log;
    FakeAccount account{log};
    FakeCoordinator coordinator{log, account};
    FakeRouter router{log};
    FakeCameraService camera;
    FakeWatchBridge watch{log};
    // The selection action the last script library was built with.
    KavroShellServices::ScriptSelectAction selectScript;
    // The capture screen runs over scripted ports and a store of its own.
    capturetest::Log captureLog;
    capturetest::FakeCaptureCamera captureCamera{captureLog};
    capturetest::FakeCaptureRouter captureRouter{captureLog};
    capturetest::FakePrompter capturePrompter{captureLog};
    InMemorySettingsStore captureSettings;
    capturetest::ManualSleeper captureSleeper;
    QTemporaryDir captureDir;
    ProjectStore captureProjects{captureDir.path()};

    // The services hold plain pointers to these members, and the lambdas capture this, so this
    // FakeServices must outlive every use of the returned value.
    KavroShellServices services()
    {
        KavroShellServices s;
        s.account = &account;
        s.coordinator = &coordinator;
        s.cameraRouter = &router;
        s.cameraService = &camera;
        s.watchBridge = &watch;
        s.makeScriptLibrary = [this](KavroShellServices::ScriptSelectAction select) -> KavroPage* {
            selectScript = std::move(select);
            return new FakeScreen(QStringLiteral("Choose a script"));
        };
        s.makeAccountView = [] { return new FakeScreen(QStringLiteral("Kavro Vrel account")); };
        // This page has an empty title.
        s.makeTeleprompterView = [] { return new FakeScreen(QString()); };
        s.makeCameraDeviceView = [] { return new FakeScreen(QStringLiteral("Camera device")); };
        s.makePrompterSetupView = [](QUuid, QString) { return new FakeScreen(QStringLiteral("Teleprompter setup")); };
        s.makeCaptureView = [this](QUuid projectID, QString script, double maximumPreviewHeight, bool showsImport,
                                   KavroShellServices::RecordedAction onRecorded) {
            // The capture model uses the capturetest fakes, the in-memory settings and the manual
            // sleeper, so a test drives capture timing and hardware replies itself. Projects go to
            // the temporary folder.
            auto model = KavroCaptureScreenModel::create(projectID, std::move(script), std::move(onRecorded),
                                                         {&captureCamera, &captureRouter, &capturePrompter,
                                                          &captureProjects, &captureSettings, &captureSleeper,
                                                          nullptr});
            return new KavroCaptureView(model, maximumPreviewHeight, showsImport, {});
        };
        return s;
    }
};

} // namespace kavro::shelltest
