/*
 * Scripted fakes for the capture screen's camera, router and prompter ports, all writing call
 * names into one log that the test owns. Each awaitable call logs its name, then looks up a Step
 * under that same name and removes it, so a scripted Step applies to one call only. Once a gate is
 * opened, runStep throws any scripted failure; a call with no Step finishes at once. publish()
 * emits changed() so the model reads the fields that fill() copies again. Calls that return values
 * report whatever the test last put in the public fields.
 */
#pragma once

// Scripted stand-ins for the capture screen's ports: each call is logged,
// and an await may be held open or made to fail by the test.

#include "recording/KavroCaptureScreenPorts.h"
#include "recording/KavroRecordingSleeper.h"
#include "recording/tests/ManualRecordingSleeper.h"

#include <coroutine>
#include <memory>

#include <QtCore/QHash>
#include <QtCore/QStringList>

#include <functional>

namespace kavro::capturetest {

using testing::ManualGate;
using ManualSleeper = testing::ManualRecordingSleeper;

// Account ID that the tests give to both the project store and the prompter fake, so originals
// built with it belong to the signed-in account.
inline const QString kAccount = QStringLiteral("acct/one");


using Log = QStringList;

// An await that the test may hold open and may make fail.
struct Step {
    // A null gate means the step does not wait.
    std::shared_ptr<ManualGate> gate;
    // A null exception_ptr means the step succeeds once any gate has opened.
    std::exception_ptr failure;
};

// Takes the Step by value, so the coroutine frame keeps the shared gate alive. The gate is awaited
// first and the failure rethrown after, so a held step that fails only throws once the test opens
// its gate.
inline QCoro::Task<void> runStep(Step step)
{
    if (step.gate) {
        ManualGate::Awaiter awaiter{step.gate};
        co_await awaiter;
    }
    if (step.failure)
        std::rethrow_exception(step.failure);
}

class FakeCaptureCamera final : public KavroCaptureCameraPort {
public:
    explicit FakeCaptureCamera(Log& log)
        : m_log(log)
    {
    }
    // Shared with the other fakes, so one list shows the order of calls across all three ports.
    Log& m_log;
    // Only the service fields of this snapshot reach the model; fill() ignores the rest.
    KavroCaptureSnapshot state;
    // Keyed by the exact logged name, such as "camera.source sony" or "camera.orientation
    // portrait".
    QHash<QString, Step> steps;
    // useTake dereferences this, so a test that reaches useTake must set it first.
    std::optional<KavroCollectedOriginal> original;
    bool retained = false;
    QList<SonyCameraMovie> candidates;
    std::optional<QString> errorText;

    void publish() { emit changed(); }
    // Logs before the lookup, so unscripted calls are still recorded. QHash::take yields a default
    // Step with no gate and no failure when the name is absent, and runStep then completes at
    // once.
    Step take(const QString& name)
    {
        m_log.append(name);
        return steps.take(name);
    }
    // Copies only the service-side fields, while the router fake fills the remote and router
    // fields. Both can therefore write into one snapshot without overwriting each other.
    void fill(KavroCaptureSnapshot& s) const override
    {
        s.serviceReady = state.serviceReady;
        s.serviceRecording = state.serviceRecording;
        s.serviceFinishing = state.serviceFinishing;
        s.serviceOwner = state.serviceOwner;
        s.pendingCaptureID = state.pendingCaptureID;
        s.serviceCaptureStopped = state.serviceCaptureStopped;
        s.serviceSonySource = state.serviceSonySource;
        s.serviceHasControls = state.serviceHasControls;
        s.serviceProgress = state.serviceProgress;
    }
    bool isBusy() const override { return false; }
    bool localReady() const override { return !noCamera; }
    // One flag drives both localReady() and noSystemCamera(), so those two answers are always
    // opposite.
    bool noCamera = false;
    bool noSystemCamera() const override { return noCamera; }
    bool sonyConnected() const override { return false; }
    bool sonyReady() const override { return false; }
    QList<SonyCameraMovie> sonyCandidates() const override { return candidates; }
    QString status() const override { return QStringLiteral("camera status"); }
    std::optional<QString> error() const override { return errorText; }
    KavroRecordingOrientation orientation() const override { return KavroRecordingOrientation::portrait; }
    QCoro::Task<void> selectSource(bool sony) override
    {
        return runStep(take(sony ? QStringLiteral("camera.source sony") : QStringLiteral("camera.source local")));
    }
    QCoro::Task<void> pausePreview() override { return runStep(take(QStringLiteral("camera.pause"))); }
    QCoro::Task<void> selectOrientation(KavroRecordingOrientation o) override
    {
        // rawValue supplies the orientation's name, giving for example "camera.orientation
        // portrait".
        return runStep(take(QStringLiteral("camera.orientation ") + rawValue(o)));
    }
    QCoro::Task<void> startRecording(QUuid, QUuid) override { return runStep(take(QStringLiteral("camera.rec"))); }
    QCoro::Task<void> stopOrRecover(QUuid, std::optional<QUuid>) override
    {
        return runStep(take(QStringLiteral("camera.stop")));
    }
    // Synchronous: it is logged but consults no Step.
    void startOver(const QUuid&, const QUuid&) override { m_log.append(QStringLiteral("camera.startOver")); }
    // Logs and returns the scripted original without consulting steps, so it cannot be held or
    // made to fail.
    QCoro::Task<KavroCollectedOriginal> useTake(QUuid, QUuid) override
    {
        m_log.append(QStringLiteral("camera.useTake"));
        co_return *original;
    }
    QCoro::Task<void> chooseSonyOriginal(SonyCameraMovie movie, QUuid) override
    {
        m_log.append(QStringLiteral("camera.sonyChoice ") + movie.fileName);
        co_return;
    }
    QCoro::Task<void> refreshSonyPreview() override
    {
        m_log.append(QStringLiteral("camera.sonyPreview"));
        co_return;
    }
    // The same answer for every project and capture ID.
    bool hasRetainedCapture(const QUuid&, const QUuid&) const override { return retained; }
};

class FakeCaptureRouter final : public KavroCaptureRouterPort {
public:
    explicit FakeCaptureRouter(Log& log)
        : m_log(log)
    {
    }
    Log& m_log;
    KavroCaptureSnapshot state;
    QHash<QString, Step> steps;
    // Called on every collectRemoteOriginal; a test may change router.state inside it to act while
    // the original comes in.
    std::function<KavroCollectedOriginal()> collect;
    // Returned as-is by remoteView(); tests edit it directly between reads.
    RemoteView view;

    void publish() { emit changed(); }
    RemoteView remoteView() const override { return view; }

    Step take(const QString& name)
    {
        m_log.append(name);
        return steps.take(name);
    }
    // Copies only the remote and router fields, complementing the camera fake's fill.
    void fill(KavroCaptureSnapshot& s) const override
    {
        s.remoteCaptureID = state.remoteCaptureID;
        s.remoteCaptureProjectID = state.remoteCaptureProjectID;
        s.remoteTakeStopped = state.remoteTakeStopped;
        s.routerBusy = state.routerBusy;
        s.remoteSource = state.remoteSource;
        s.remoteHasControls = state.remoteHasControls;
        s.routerProgress = state.routerProgress;
    }
    std::optional<QString> remoteCaptureCameraID() const override { return std::nullopt; }
    QString status() const override { return QStringLiteral("router status"); }
    std::optional<QString> error() const override { return std::nullopt; }
    bool releaseProof = false;
    // Ignores the IDs and answers with releaseProof.
    bool retainedReleaseProof(const QUuid&, const QUuid&) const override { return releaseProof; }
    // Neither logged nor scripted.
    QCoro::Task<void> activate() override { co_return; }
    QCoro::Task<void> leaveRemoteCamera() override { return runStep(take(QStringLiteral("router.leave"))); }
    QCoro::Task<void> selectCamera(QString peer, QUuid, bool wired) override
    {
        // A wired selection gets a " usb" suffix, for example "router.select a usb".
        return runStep(take(QStringLiteral("router.select ") + peer + (wired ? QStringLiteral(" usb") : QString())));
    }
    QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation o) override
    {
        return runStep(take(QStringLiteral("router.orientation ") + rawValue(o)));
    }
    QCoro::Task<void> startRemoteRecording(QUuid) override { return runStep(take(QStringLiteral("router.rec"))); }
    QCoro::Task<void> stopRemoteRecording(QUuid) override { return runStep(take(QStringLiteral("router.stop"))); }
    QCoro::Task<void> startOverRemote(QUuid) override { return runStep(take(QStringLiteral("router.startOver"))); }
    QCoro::Task<KavroCollectedOriginal> collectRemoteOriginal(QUuid, QUuid) override
    {
        m_log.append(QStringLiteral("router.collect"));
        co_return collect();
    }
};

// No call here awaits anything; each one only appends a fixed line to the log.
class FakePrompter final : public KavroCapturePrompterPort {
public:
    explicit FakePrompter(Log& log)
        : m_log(log)
    {
    }
    Log& m_log;
    std::optional<QString> account;
    std::optional<QString> prompter;
    bool promptReady = false;
    QList<KavroCapturePeer> peers;
    std::optional<KavroCapturePeer> wired;

    void publish() { emit changed(); }
    std::optional<QString> accountID() const override { return account; }
    std::optional<QString> selectedPrompterID() const override { return prompter; }
    bool remotePromptReady() const override { return promptReady; }
    QList<KavroCapturePeer> sessionPeers() const override { return peers; }
    std::optional<KavroCapturePeer> wiredPeer() const override { return wired; }
    // The logged text names the link, not the prompter, which lets tests tell the two kinds of
    // call apart.
    void setRecording(bool on) override { m_log.append(on ? QStringLiteral("link.recording on") : QStringLiteral("link.recording off")); }
    void setPlaying(bool on) override { m_log.append(on ? QStringLiteral("prompter.play") : QStringLiteral("prompter.pause")); }
    void restartPrompter() override { m_log.append(QStringLiteral("prompter.restart")); }
    void preparePrompter(const QUuid&, const QString&) override { m_log.append(QStringLiteral("prompter.prepare")); }
    void showPad(const QUuid&) override { m_log.append(QStringLiteral("pad.show")); }
    void hidePad(const QUuid&) override { m_log.append(QStringLiteral("pad.hide")); }
};


} // namespace kavro::capturetest
