// One instance of the application for the end-to-end tests: built exactly as
// `main` builds it (the single-instance lock, KavroVrelApp, its window shown),
// then driven the way a user drives it, through its widgets, by one JSON
// command per line on standard input, each answered by one JSON line on
// standard output ({"id": …, "ok": true, …} or {"id": …, "ok": false,
// "error": …}). Commands act and answer at once; the test waits for their
// effect by asking for "state" until it shows. What the application logs goes
// to standard error.
//
// The browser of the sign-in is the service's own page, loaded by a scripted
// browser that stands in as the desktop's https handler.
//
// This computer's camera is a synthetic one: the moving test pattern and its
// tone, handed to the application's real capture pipeline in real time.
//
// A remote take is driven through the project's capture screen: its camera
// menu, its Record / Stop button and the stopped take's Next and Start Over,
// as a user clicks them; the state shows what that screen says. A few
// commands still call the camera router directly (activating it, a camera
// chosen without the screen, REC, STOP, Next and their outcomes under
// "operations"), for checks the screen has no button for.
#include "account/VrelV2Account.h"
#include "app/KavroMainWindow.h"
#include "app/KavroVrelApp.h"
#include "base/Crypto.h"
#include "coordination/KavroLinkCoordinator.h"
#include "coordination/ui/KavroPrompterCanvas.h"
#include "coordination/ui/KavroPrompterChoiceCard.h"
#include "coordination/ui/KavroPrompterControls.h"
#include "coordination/ui/KavroPrompterSetupView.h"
#include "coordination/ui/KavroTeleprompterView.h"
#include "platform/ProcessEnd.h"
#include "platform/KavroSingleInstance.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/MediaBackend.h"
#include "camera/KavroCameraService.h"
#include "projects/ProjectStore.h"
#include "protocol/VrelLinkRole.h"
#include "recording/ui/KavroCaptureView.h"
#include "router/KavroCameraRouter.h"
#include "style/GuidedPrimaryButton.h"
#include "testing/AccountServiceProcess.h"
#include "testing/FakeCameraBackend.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace kavro {
namespace {

using nlohmann::json;

// Every string put into an answer passes through here, since nlohmann::json holds std::string, not
// QString.
std::string text(const QString& value)
{
    return value.toStdString();
}

// A missing key gives an empty QString. A key present with a non-string value makes json::value
// throw, and handle turns that into an "exception:" error answer.
QString qtext(const json& request, const char* key)
{
    return QString::fromStdString(request.value(key, std::string()));
}

// The visible widget of a type and name in the window, if one is showing.
template <typename T>
T* visible(QWidget* window, const QString& name = QString())
{
    // Searches the whole widget tree under the window. An empty name matches every object name, so
    // this returns the first visible widget of the type, in findChildren's order.
    for (T* widget : window->findChildren<T*>(name)) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

// Thrown for an expected refusal. handle copies its text into the answer's error as it stands,
// while other exceptions get an "exception: " prefix.
struct Failure {
    std::string error;
};

// A desk camera with a microphone whose pictures and sound come from the
// synthetic live source as time passes, as a real one's come from the device.
class SyntheticCamera : public QObject {
public:
    // Attaches one 320×240, 30 frames-per-second camera to the fake backend and grants camera and
    // microphone. A 10 ms timer then keeps handing the backend what the synthetic source produced
    // since the last tick.
    SyntheticCamera()
    {
        testing::FakeCamera camera;
        camera.device = CameraDevice {QStringLiteral("e2e-synthetic-camera"), QStringLiteral("Synthetic Camera")};
        camera.formats = {{QSize(320, 240), 1, 30}};
        camera.initialFormat = CameraActiveFormat {QSize(320, 240), 30};
        backend->attached = {camera};
        permissions->camera = true;
        permissions->microphone = true;
        m_clock.start();
        // Each tick passes the previous feed time and now, in seconds, so the spans abut. For
        // ticks at 0.010 s and 0.021 s, the second delivery covers 0.010 to 0.021, and a late tick
        // widens its span rather than skipping time.
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const double now = m_clock.elapsed() / 1000.0;
            backend->deliver(m_source, m_fed, now);
            m_fed = now;
        });
        m_timer.start(10);
    }

    // Shared with KavroVrelApp through CaptureDevices in main, so the application reads from the
    // very backend this object feeds; public for that handoff.
    std::shared_ptr<testing::FakeCameraBackend> backend = std::make_shared<testing::FakeCameraBackend>();
    std::shared_ptr<testing::ScriptedCapturePermissions> permissions =
        std::make_shared<testing::ScriptedCapturePermissions>();

private:
    testing::SyntheticLiveSource m_source;
    QElapsedTimer m_clock;
    QTimer m_timer;
    // Seconds of the clock already handed to the backend; starts at 0 to match m_clock starting in
    // the constructor.
    double m_fed = 0;
};

// The size and SHA-256 of a file as read here, or nulls.
json fileFacts(const QString& path)
{
    // The hash reads the file to its end, while the size comes from QFileInfo. An empty path and a
    // file that cannot be opened both give only exists false, with no bytes or sha256 keys.
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {{"exists", false}};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return {{"exists", true}, {"bytes", QFileInfo(path).size()},
            {"sha256", hash.result().toHex().toStdString()}};
}

json receiptJson(const VrelV2OriginalReceipt& receipt)
{
    // IDs are written without braces and upper-cased, the form every UUID in the answers takes, so
    // the test compares them as plain strings. An absent sha256 or localURL becomes JSON null.
    return {{"captureID", receipt.captureID.toString(QUuid::WithoutBraces).toUpper().toStdString()},
            {"sourceDeviceID", receipt.sourceDeviceID.toStdString()},
            {"bytes", receipt.bytes},
            {"sha256", receipt.sha256 ? json(receipt.sha256->toStdString()) : json()},
            {"localURL", receipt.localURL ? json(receipt.localURL->toStdString()) : json()}};
}

// Reads commands from standard input and answers them on standard output. main creates it after
// the app and destroys it first, so the app it holds by reference outlives it.
class Driver : public QObject {
public:
    explicit Driver(KavroVrelApp& app)
        : m_app(app)
        , m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        // The notifier fires from the event loop whenever standard input is readable. Commands are
        // therefore handled between the application's own events, never concurrently with them.
        connect(&m_input, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

private:
    KavroMainWindow* window() const { return m_app.mainWindow(); }
    KavroLinkCoordinator& link() const { return m_app.linkCoordinator(); }

    // Reads at most 64 KiB per notification and splits on newlines; a partial trailing line waits
    // in m_pending. For example, a read of one full command followed by the start of another
    // handles the first and keeps the rest.
    void readInput()
    {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero is end of input and a negative result is a read error; both end the application.
        // Disabling the notifier stops further activations on the dead descriptor before the loop
        // exits.
        if (got <= 0) {
            // The test is gone: end as a closed window ends the application.
            m_input.setEnabled(false);
            QApplication::quit();
            return;
        }
        m_pending.append(buffer, got);
        qsizetype end;
        // Several commands arriving in one read are handled in order, each answered before the
        // next line is parsed.
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            handle(line);
        }
    }

    void handle(const QByteArray& line)
    {
        // Parsing with exceptions off gives a discarded value on bad JSON. That value is not an
        // object, so a malformed line is answered with id null and "the command is not a JSON
        // object" instead of a thrown parse error.
        json request = json::parse(line.toStdString(), nullptr, false);
        // The id is echoed whatever its type so the test can pair answers with commands. It is
        // null when the line isn't an object or has no id.
        json answer = {{"id", request.is_object() ? request.value("id", json()) : json()}};
        try {
            if (!request.is_object())
                throw Failure {"the command is not a JSON object"};
            json result = perform(request.value("do", std::string()), request);
            // The result's keys are merged into the answer. ok is written after the merge, so no
            // result can set it.
            answer.update(result);
            answer["ok"] = true;
        } catch (const Failure& failure) {
            answer["ok"] = false;
            answer["error"] = failure.error;
        } catch (const std::exception& error) {
            answer["ok"] = false;
            answer["error"] = std::string("exception: ") + error.what();
        }
        // One answer per line, flushed at once: the test reads line by line, and stdout to a pipe
        // may be block-buffered.
        const std::string out = answer.dump() + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        // For quit, the answer is written first and the loop is left on a zero-delay timer, so the
        // test receives its reply before the application stops.
        if (m_quitting)
            QTimer::singleShot(0, qApp, &QApplication::quit);
    }

    // Dispatches on the request's "do" string. A missing "do" becomes empty and ends at the
    // unknown-command failure. Each branch returns the fields to merge into the answer or throws
    // Failure.
    json perform(const std::string& what, const json& request)
    {
        if (what == "state")
            return {{"state", state()}};
        if (what == "signIn")
            return signIn(qtext(request, "name"), qtext(request, "pairingCode"));
        if (what == "setRole")
            return setRole(qtext(request, "role"));
        if (what == "openProject")
            return openProject(qtext(request, "title"), qtext(request, "script"));
        if (what == "selectPrompter")
            return selectPrompter(qtext(request, "device"));
        if (what == "playPause")
            return click(setupView()->playButton());
        if (what == "mirror")
            return setMirror(request.value("on", false));
        if (what == "fontSize")
            return setFontSize(request.value("points", 0.0));
        // The scroll goes through the link coordinator for the project of the visible setup
        // screen. A refusal with no coordinator error is reported as "refused".
        if (what == "scroll") {
            const QUuid project = setupView()->projectID();
            if (!link().control(KavroPrompterAction::scroll(request.value("points", 0.0)), project))
                throw Failure {text(link().error().value_or(QStringLiteral("refused")))};
            return json::object();
        }
        if (what == "publish") {
            // A refused publish is still an ok answer; only accepted tells the outcome.
            const bool accepted = link().preparePrompter(setupView()->projectID(), qtext(request, "script"));
            return {{"accepted", accepted}};
        }
        // Sign-out may sit on a tab that is not showing, so a hidden button is accepted, but click
        // still requires it to be enabled.
        if (what == "signOut")
            return click(requireVisibleOrAny<QPushButton>(QStringLiteral("signOut")));
        if (what == "activateCameraRouter")
            return activateCameraRouter();
        if (what == "selectCamera")
            return selectCamera(qtext(request, "device"), qtext(request, "project"));
        if (what == "rec")
            return rec();
        if (what == "stop")
            return stop();
        if (what == "next")
            return next(request.value("attach", false), request.value("name", std::string("next")));
        if (what == "cameraReceipt")
            return cameraReceipt(qtext(request, "capture"));
        if (what == "showCamera")
            return click(requireVisible<QAbstractButton>(QStringLiteral("continueToCamera")));
        if (what == "chooseCamera")
            return chooseCamera(qtext(request, "camera"));
        if (what == "pressRecord") {
            // The screen's own button stands in for the round one on the
            // picture only where the picture has none to offer (a Sony
            // selection, a take that cannot be recorded over).
            if (auto* primary = visible<QAbstractButton>(window(), QStringLiteral("recordButton")))
                return click(primary);
            // Otherwise the round button on the picture must be visible, or the command fails.
            return click(requireVisible<QAbstractButton>(QStringLiteral("kavro.camera.record")));
        }
        // Next and Start Over are told apart only by widget class, the way takeButton searches the
        // panel.
        if (what == "pressNext")
            return click(takeButton<GuidedPrimaryButton>());
        if (what == "pressStartOver")
            return click(takeButton<QPushButton>());
        // Only marks quitting; handle leaves the event loop after this answer is written.
        if (what == "quit") {
            m_quitting = true;
            return json::object();
        }
        throw Failure {"unknown command '" + what + "'"};
    }

    // Prefers a visible widget of that name, then falls back to the first one anywhere in the
    // window, hidden or not. It fails only when none exists.
    template <typename T>
    T* requireVisibleOrAny(const QString& name)
    {
        if (T* shown = visible<T>(window(), name))
            return shown;
        if (T* any = window()->findChild<T*>(name))
            return any;
        throw Failure {"no " + text(name) + " in the window"};
    }

    // Unlike requireVisibleOrAny, a hidden widget counts as absent.
    template <typename T>
    T* requireVisible(const QString& name)
    {
        if (T* shown = visible<T>(window(), name))
            return shown;
        throw Failure {"no visible " + text(name)};
    }

    // Commands aimed at the capture screen fail when it is not the visible view, rather than
    // acting on a hidden instance.
    KavroCaptureView* captureView()
    {
        if (auto* view = visible<KavroCaptureView>(window()))
            return view;
        throw Failure {"the capture screen is not showing"};
    }

    // A button of the stopped take's panel: Next is its prominent button,
    // Start Over its bordered one.
    template <typename T>
    QAbstractButton* takeButton()
    {
        // The panel itself must be visible, so both take commands fail while it is hidden.
        auto* panel = requireVisible<QWidget>(QStringLiteral("takePanel"));
        for (T* button : panel->findChildren<T*>()) {
            if (button->isVisible())
                return button;
        }
        throw Failure {"the take panel has no such button"};
    }

    // A camera chosen in the capture screen's camera menu ("local",
    // "peer:<device>", …), as a user picks it.
    json chooseCamera(const QString& camera)
    {
        // Items are matched by their data, not their shown text: the same keys the state lists
        // under captureScreen.cameras.
        auto* picker = captureView()->findChild<QComboBox*>(QStringLiteral("cameraPicker"));
        if (!picker)
            throw Failure {"no camera menu"};
        const int index = picker->findData(camera);
        if (index < 0)
            throw Failure {"the camera menu has no " + text(camera)};
        // The key lookup comes before the enabled check, so an absent camera is reported even when
        // the menu is disabled.
        if (!picker->isEnabled())
            throw Failure {"the camera menu is disabled"};
        // Qt sends activated only for a user's choice, not for setCurrentIndex. It is emitted by
        // hand so whatever is connected to it reacts as to a real pick.
        picker->setCurrentIndex(index);
        emit picker->activated(index);
        return json::object();
    }

    KavroPrompterSetupView* setupView()
    {
        if (auto* view = visible<KavroPrompterSetupView>(window()))
            return view;
        throw Failure {"the teleprompter setup screen is not showing"};
    }

    // A disabled button is refused. QAbstractButton::click does nothing on a disabled button, so
    // the command would otherwise report success without any effect.
    static json click(QAbstractButton* button)
    {
        if (!button->isEnabled())
            throw Failure {"'" + text(button->objectName()) + "' is disabled"};
        button->click();
        return json::object();
    }

    // The sign-in card's button; the service's page stands in as the browser.
    // The pairing code is typed too when given (a service other computers reach).
    json signIn(const QString& name, const QString& pairingCode)
    {
        // Each signIn replaces any earlier browser. The new one is built with the CA file named by
        // the account's environment variable and the given name.
        m_browser = std::make_unique<testing::ServicePageBrowser>(
            qEnvironmentVariable(VrelV2Account::kCaFileEnvironmentVariable), name);
        if (!pairingCode.isEmpty())
            m_browser->pairingCode = [pairingCode] { return pairingCode; };
        // The page's callback goes straight to the application's web authentication, the same
        // entry the single-instance channel uses in main.
        m_browser->deliver = [this](const QString& callback) { m_app.webAuthentication().deliverCallback(callback); };
        // From here on, every https URL the application opens through QDesktopServices reaches the
        // browser's open slot. main removes the handler while this browser still exists.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), m_browser.get(), "open");
        auto* button = visible<QPushButton>(window(), QStringLiteral("signIn"));
        if (!button)
            throw Failure {"the sign-in card is not showing"};
        return click(button);
    }

    // The role as the Settings tab sets it.
    json setRole(const QString& role)
    {
        auto* combo = requireVisibleOrAny<QComboBox>(QStringLiteral("role"));
        // The raw role text is converted to the enum first, then matched against the combo's item
        // data as an int. An unknown name and a role the list lacks give different errors.
        const std::optional<KavroDeviceRole> wanted = deviceRoleFromRawValue(role);
        if (!wanted)
            throw Failure {"no role '" + text(role) + "'"};
        const int index = combo->findData(static_cast<int>(*wanted));
        if (index < 0)
            throw Failure {"the role list has no '" + text(role) + "'"};
        combo->setCurrentIndex(index);
        // As with the camera menu, activated is emitted so the Settings tab treats the change as
        // the user's choice.
        emit combo->activated(index);
        return json::object();
    }

    // A new project, opened from the home screen's list.
    json openProject(const QString& title, const QString& script)
    {
        // The project is created in the store directly; only opening it goes through the home
        // screen.
        const QUuid id = m_app.projects().createProject(title, script);
        const QString name = QStringLiteral("open:") + id.toString(QUuid::WithoutBraces);
        // The home screen lists the new project once it has seen the change.
        QAbstractButton* open = nullptr;
        QElapsedTimer waited;
        waited.start();
        // Runs the event loop for up to 5 seconds, 50 ms at a time, until a button named open:<id>
        // appears. QUuid::toString gives lower-case hex here, unlike the upper-case IDs in
        // answers.
        while (!(open = window()->findChild<QAbstractButton*>(name)) && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!open)
            throw Failure {"the home screen does not list the new project"};
        click(open);
        // The opened project becomes the one that rec, stop, next and the state's project section
        // use.
        m_project = id;
        return {{"project", text(id.toString(QUuid::WithoutBraces).toUpper())}};
    }

    json selectPrompter(const QString& device)
    {
        // Cards are compared by identity, so device is the value reported as
        // setupScreen.cards[].device.
        for (KavroPrompterChoiceCard* card : setupView()->choiceCards()) {
            if (card->identity() == device)
                return click(card);
        }
        throw Failure {"no choice card for " + text(device)};
    }

    json setMirror(bool on)
    {
        auto* mirror = setupView()->appearance()->findChild<QAbstractButton*>(QStringLiteral("mirrorSwitch"));
        if (!mirror)
            throw Failure {"no mirror switch"};
        // Clicked only when the switch differs from the wanted value, so repeating mirror with the
        // same value does nothing. Clicking emits clicked as a user's toggle does.
        if (mirror->isChecked() != on)
            click(mirror);
        return json::object();
    }

    json setFontSize(double points)
    {
        using Slider = KavroPrompterControls::Slider;
        // The controls' own mapping turns points into a slider position. setValue emits
        // valueChanged only when the position actually changes, so a size that maps to the current
        // position has no effect.
        QSlider* slider = setupView()->appearance()->slider(Slider::textSize);
        slider->setValue(KavroPrompterControls::position(Slider::textSize, points));
        return json::object();
    }

    KavroCameraRouter& router() const { return m_app.cameraRouter(); }

    // Runs one router operation; its outcome ("done", "error" and what the
    // operation gives) shows under "operations"/`name` in the state.
    void launch(const std::string& name, QCoro::Task<json> task)
    {
        // One run per name at a time: a name whose last outcome has done false is refused, and a
        // finished one is replaced. A custom name for next, such as "second", can therefore run
        // beside a running "next".
        if (m_operations.contains(name) && !m_operations[name].value("done", false))
            throw Failure {"'" + name + "' is still running"};
        m_operations[name] = {{"done", false}};
        // The task follow returns is not awaited. QCoro tasks start eagerly, so the operation runs
        // to its first suspension now and resumes from the event loop.
        follow(name, std::move(task));
    }
    QCoro::Task<void> follow(std::string name, QCoro::Task<json> task)
    {
        // If the driver is destroyed while the task is suspended, the outcome is dropped rather
        // than written through this.
        QPointer<Driver> self(this);
        // done is true whether the task succeeded or threw. Success merges the task's fields and
        // failure adds error; a failed stop, for instance, leaves done true with an error message.
        json outcome = {{"done", true}};
        try {
            json result = co_await task;
            outcome.update(result);
        } catch (const Error& error) {
            outcome["error"] = text(error.message());
        } catch (const std::exception& error) {
            outcome["error"] = std::string("exception: ") + error.what();
        }
        if (self)
            self->m_operations[name] = outcome;
    }

    // The router activated as the camera screens activate it: hooks on the
    // link, the camera service refreshed (this computer's camera prepared).
    json activateCameraRouter()
    {
        // The coroutine lambda takes the router as a parameter and is invoked at once. Parameters
        // are kept in the coroutine frame, unlike lambda captures, which would vanish with the
        // temporary lambda.
        launch("activate", [](KavroCameraRouter& router) -> QCoro::Task<json> {
            QCoro::Task<void> activating = router.activate();
            co_await activating;
            co_return json::object();
        }(router()));
        return json::object();
    }

    // A nearby camera chosen for a project (the project's own camera menu).
    json selectCamera(const QString& device, const QString& project)
    {
        // Text that is not a UUID gives a null ID, and the command fails before the router is
        // touched.
        const QUuid projectID(project);
        if (projectID.isNull())
            throw Failure {"no project '" + text(project) + "'"};
        // The project becomes the driver's current one even if the selection later fails.
        m_project = projectID;
        launch("select", [](KavroCameraRouter& router, QString peer, QUuid id) -> QCoro::Task<json> {
            QCoro::Task<void> selecting = router.selectCamera(peer, id, false);
            co_await selecting;
            co_return json::object();
        }(router(), device, projectID));
        return json::object();
    }

    // REC of a new capture on the selected camera, the project marked as
    // recording it first (what the project then accepts as its original).
    json rec()
    {
        // A fresh capture ID for each REC, answered at once in upper case. The test can then pass
        // it to cameraReceipt and compare it with router.remoteCaptureID.
        const QUuid capture = QUuid::createUuid();
        m_app.projects().beginRecording(m_project, capture);
        launch("rec", [](KavroCameraRouter& router, QUuid id) -> QCoro::Task<json> {
            QCoro::Task<void> starting = router.startRemoteRecording(id);
            co_await starting;
            co_return json::object();
        }(router(), capture));
        return {{"capture", text(capture.toString(QUuid::WithoutBraces).toUpper())}};
    }

    json stop()
    {
        // Stops by the project last set by openProject or selectCamera.
        launch("stop", [](KavroCameraRouter& router, QUuid project) -> QCoro::Task<json> {
            QCoro::Task<void> stopping = router.stopRemoteRecording(project);
            co_await stopping;
            co_return json::object();
        }(router(), m_project));
        return json::object();
    }

    // Next: the stopped take's original collected, verified and, when
    // `attach`, saved as the project's original through the project store.
    json next(bool attach, const std::string& name)
    {
        // The capture ID is read from the router when the command arrives, so next fails at once,
        // not inside the task, when the router has none.
        const std::optional<QUuid> capture = router().remoteCaptureID();
        if (!capture)
            throw Failure {"no remote capture"};
        launch(name, [](KavroCameraRouter& router, ProjectStore& projects, QUuid project, QUuid id,
                        bool save) -> QCoro::Task<json> {
            QCoro::Task<KavroCollectedOriginal> collecting = router.collectRemoteOriginal(project, id);
            const KavroCollectedOriginal original = co_await collecting;
            // fileFacts hashes the file at sourceURL on its own, so the test can check it against
            // the bytes and sha256 the router reports.
            json out = {{"bytes", original.bytes}, {"sha256", text(original.sha256)},
                        {"sourceURL", text(original.sourceURL)}, {"file", fileFacts(original.sourceURL)}};
            // Only with attach does the original go into the project store, and only then does
            // attached appear in the outcome.
            if (save) {
                QCoro::Task<void> attaching = projects.attachCollectedOriginal(original, project);
                co_await attaching;
                out["attached"] = true;
            }
            co_return out;
        }(router(), m_app.projects(), m_project, *capture, attach));
        return json::object();
    }

    // The camera service's stored receipt of a capture, and its file as read here.
    json cameraReceipt(const QString& capture)
    {
        // A missing receipt is an ordinary answer with receipt null, not a failed command.
        const std::optional<VrelV2OriginalReceipt> receipt = m_app.cameraService().storedReceipt(QUuid(capture));
        if (!receipt)
            return {{"receipt", nullptr}};
        // A receipt without localURL gives fileFacts an empty path, so its file shows exists
        // false.
        return {{"receipt", receiptJson(*receipt)}, {"file", fileFacts(receipt->localURL.value_or(QString()))}};
    }

    // Snapshot of the router for the state command: optionals become null and IDs are upper-cased.
    // collection stays null unless collection progress is present.
    json routerState()
    {
        KavroCameraRouter& r = router();
        json out = {{"status", text(r.status())},
                    {"error", r.error() ? json(text(*r.error())) : json()},
                    {"busy", r.busy()},
                    {"dispatching", r.dispatching()},
                    {"selectedPeer", r.selectedPeer() ? json(text(*r.selectedPeer())) : json()},
                    {"supportsTakeReview", r.remoteSupportsTakeReview()},
                    {"remoteCaptureID", r.remoteCaptureID()
                         ? json(text(r.remoteCaptureID()->toString(QUuid::WithoutBraces).toUpper()))
                         : json()},
                    {"takeStopped", r.remoteTakeStopped()},
                    {"stoppedReceipt", r.remoteStoppedReceipt() ? receiptJson(*r.remoteStoppedReceipt()) : json()}};
        out["collection"] = nullptr;
        if (const auto& progress = r.originalCollectionProgress()) {
            out["collection"] = {{"phase", text(rawValue(progress->phase))},
                                 {"detail", progress->detail ? json(text(*progress->detail)) : json()}};
        }
        return out;
    }

    json cameraServiceState()
    {
        KavroCameraService& service = m_app.cameraService();
        json out = {{"status", text(service.status())},
                    {"phase", text(rawValue(service.phase()))},
                    {"error", service.error() ? json(text(*service.error())) : json()}};
        // pendingCapture is the capture ID of the service's pending item, or null when nothing is
        // pending.
        if (const auto& pending = service.pending())
            out["pendingCapture"] = text(pending->captureID.toString(QUuid::WithoutBraces).toUpper());
        else
            out["pendingCapture"] = nullptr;
        return out;
    }

    json projectState()
    {
        // Null until openProject or selectCamera sets a project.
        if (m_project.isNull())
            return nullptr;
        const ProjectStore& projects = m_app.projects();
        // original gives the store's path with what is on disk there, reported beside
        // hasSavedOriginal so the test can check the two against each other.
        const QString original = projects.originalURL(m_project);
        json facts = fileFacts(original);
        facts["path"] = text(original);
        return {{"id", text(m_project.toString(QUuid::WithoutBraces).toUpper())},
                {"hasSavedOriginal", projects.hasSavedOriginal(m_project)},
                {"original", facts}};
    }

    // Used for both the coordinator's model and the teleprompter canvas, so the test can compare
    // the two field by field.
    static json prompterState(const TeleprompterState& state)
    {
        return {{"script", text(state.script)},
                {"isPlaying", state.isPlaying},
                {"mirror", state.mirror},
                {"fontSize", state.fontSize},
                {"seekToken", state.seekToken},
                {"seekProgress", state.seekProgress},
                {"restartToken", state.restartToken}};
    }

    // Gathers everything the test waits on. The screen sections (teleprompterScreen,
    // cameraDeviceScreen, captureScreen, setupScreen) appear only while that screen is visible, so
    // a missing key means the screen is not showing.
    json state()
    {
        json out;
        const auto& session = m_app.accountClient().session();
        out["signedIn"] = session.has_value();
        out["home"] = text(QDir::homePath());
        // accountID and deviceID are absent, not null, while signed out.
        if (session) {
            out["accountID"] = text(session->accountID);
            out["deviceID"] = text(session->deviceID);
        }
        KavroLinkCoordinator& coordinator = link();
        out["role"] = text(rawValue(coordinator.role()));
        out["error"] = coordinator.error() ? json(text(*coordinator.error())) : json();
        out["selectedPrompter"] = coordinator.selectedPrompterID() ? json(text(*coordinator.selectedPrompterID())) : json();
        out["remotePromptReady"] = coordinator.remotePromptReady();
        out["linkRunning"] = coordinator.engine().isRunning();
        out["linkError"] = coordinator.engine().errorMessage() ? json(text(*coordinator.engine().errorMessage())) : json();
        out["deviceName"] = text(coordinator.engine().deviceName());
        json peers = json::array();
        for (const VrelLinkPeer& peer : coordinator.engine().peers()) {
            peers.push_back({{"id", text(peer.id)}, {"name", text(peer.name)}, {"role", text(rawValue(peer.role))},
                             {"connected", peer.isConnected}, {"verified", peer.isAccountVerified},
                             {"state", text(peer.connectionState)}});
        }
        out["peers"] = peers;
        KavroPrompterModel& model = coordinator.prompter();
        out["model"] = prompterState(model.state());
        out["model"]["playheadProgress"] = model.playheadProgress();
        out["model"]["measuredHeight"] = model.measuredHeight();
        out["model"]["awaitingSeek"] = model.awaitingSeekProgress() ? json(*model.awaitingSeekProgress()) : json();

        out["router"] = routerState();
        out["cameraService"] = cameraServiceState();
        out["project"] = projectState();
        // Outcomes of launched router operations keyed by name, exactly as launch and follow last
        // wrote them.
        out["operations"] = m_operations;
        // The navigation bar's Back, as the user sees it.
        out["backShown"] = visible<QAbstractButton>(window(), QStringLiteral("navigationBack")) != nullptr;

        if (auto* screen = visible<KavroTeleprompterView>(window())) {
            json shown = prompterState(screen->canvas()->state());
            shown["progress"] = screen->canvas()->scroll().progress();
            shown["laidOutHeight"] = screen->canvas()->laidOutHeight();
            shown["buttonsShown"] = screen->buttonRow()->isVisible();
            out["teleprompterScreen"] = shown;
        }
        if (auto* device = visible<QWidget>(window(), QStringLiteral("cameraDeviceView"))) {
            // A label counts only when it exists, is visible and has text; otherwise it reads
            // null, so a hidden leftover message reads as none.
            const auto line = [device](const char* name) -> json {
                auto* label = device->findChild<QLabel*>(QString::fromLatin1(name));
                return label && label->isVisible() && !label->text().isEmpty() ? json(text(label->text())) : json();
            };
            out["cameraDeviceScreen"] = {{"state", line("cameraDeviceState")}, {"failure", line("cameraDeviceFailure")}};
        }
        if (auto* capture = visible<KavroCaptureView>(window())) {
            const auto line = [capture](const char* name) -> json {
                auto* label = capture->findChild<QLabel*>(QString::fromLatin1(name));
                return label && label->isVisible() && !label->text().isEmpty() ? json(text(label->text())) : json();
            };
            json screen = {{"status", line("statusLine")}, {"error", line("errorLine")}};
            // The menu reports item data, the keys chooseCamera takes, and the current key.
            if (auto* picker = capture->findChild<QComboBox*>(QStringLiteral("cameraPicker"))) {
                json items = json::array();
                for (int i = 0; i < picker->count(); ++i)
                    items.push_back(text(picker->itemData(i).toString()));
                screen["cameras"] = items;
                screen["camera"] = text(picker->currentData().toString());
                screen["cameraMenuEnabled"] = picker->isEnabled();
            }
            // shown is reported separately because pressRecord falls back to the round button when
            // this one is hidden.
            if (auto* record = capture->findChild<GuidedPrimaryButton*>(QStringLiteral("recordButton"))) {
                screen["record"] = {{"title", text(record->label().title)}, {"shown", record->isVisible()},
                                    {"enabled", record->isEnabled()}};
            }
            auto* panel = capture->findChild<QWidget*>(QStringLiteral("takePanel"));
            screen["takePanel"] = panel && panel->isVisible();
            out["captureScreen"] = screen;
        }
        if (auto* setup = visible<KavroPrompterSetupView>(window())) {
            json cards = json::array();
            for (KavroPrompterChoiceCard* card : setup->choiceCards()) {
                cards.push_back({{"device", card->identity() ? json(text(*card->identity())) : json()},
                                 {"title", text(card->title())}, {"subtitle", text(card->subtitle())},
                                 {"checked", card->isChecked()}, {"enabled", card->isEnabled()}});
            }
            // The setup screen's error is null while its error line is hidden, whatever text that
            // line holds.
            out["setupScreen"] = {{"project", text(setup->projectID().toString(QUuid::WithoutBraces).toUpper())},
                                  {"cards", cards},
                                  {"error", setup->errorLine()->isVisible() ? json(text(setup->errorLine()->text()))
                                                                            : json()}};
        }
        return out;
    }

    KavroVrelApp& m_app;
    QSocketNotifier m_input;
    QByteArray m_pending;
    std::unique_ptr<testing::ServicePageBrowser> m_browser;
    bool m_quitting = false;
    json m_operations = json::object();
    QUuid m_project;
};

} // namespace
} // namespace kavro

int main(int argc, char** argv)
{
    kavro::pinMediaBackend();
    kavro::KavroPrompterCanvas::cacheLargeGlyphs();
    QApplication application(argc, argv);
    kavro::KavroVrelApp::configureApplication();

    // The block scopes the lock, camera, app and driver, so they are destroyed in reverse order
    // before the process ends. The camera is declared before the app, so its backend outlives the
    // app that reads from it.
    int status = 0;
    {
        kavro::KavroSingleInstance instance(kavro::KavroVrelApp::dataFolder());
        // A second instance over the same data folder stops here with status 1 and prints no ready
        // line, so the test sees the process end instead.
        if (!instance.acquire()) {
            std::fprintf(stderr, "%s\n", qUtf8Printable(instance.errorString()));
            return 1;
        }
        kavro::SyntheticCamera camera;
        kavro::KavroVrelApp app(kavro::KavroVrelApp::CaptureDevices {camera.backend, camera.permissions});
        // Callbacks arriving through the single-instance channel reach web authentication by the
        // same slot the scripted browser calls.
        QObject::connect(&instance, &kavro::KavroSingleInstance::callbackReceived, &app.webAuthentication(),
                         &kavro::KavroWebAuthentication::deliverCallback);
        app.show();
        // The driver is created after show, so no command is read before the window exists.
        kavro::Driver driver(app);
        // Ready for commands once the window is up.
        std::fputs("{\"ready\":true}\n", stdout);
        std::fflush(stdout);
        status = application.exec();
        // The https handler is removed while the driver, which owns the browser it points to,
        // still exists.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    // Ends as the application does.
    kavro::endProcessWithoutLibraryTeardown(status);
    return status;
}
