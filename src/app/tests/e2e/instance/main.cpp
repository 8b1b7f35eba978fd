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
#include "platform/KavroSingleInstance.h"
#include "platform/KavroWebAuthentication.h"
#include "platform/MediaBackend.h"
#include "projects/ProjectStore.h"
#include "protocol/VrelLinkRole.h"
#include "testing/AccountServiceProcess.h"

#include <QtCore/QElapsedTimer>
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

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace kavro {
namespace {

using nlohmann::json;

std::string text(const QString& value)
{
    return value.toStdString();
}

QString qtext(const json& request, const char* key)
{
    return QString::fromStdString(request.value(key, std::string()));
}

// The visible widget of a type and name in the window, if one is showing.
template <typename T>
T* visible(QWidget* window, const QString& name = QString())
{
    for (T* widget : window->findChildren<T*>(name)) {
        if (widget->isVisible())
            return widget;
    }
    return nullptr;
}

struct Failure {
    std::string error;
};

class Driver : public QObject {
public:
    explicit Driver(KavroVrelApp& app)
        : m_app(app)
        , m_input(STDIN_FILENO, QSocketNotifier::Read)
    {
        connect(&m_input, &QSocketNotifier::activated, this, [this] { readInput(); });
    }

private:
    KavroMainWindow* window() const { return m_app.mainWindow(); }
    KavroLinkCoordinator& link() const { return m_app.linkCoordinator(); }

    void readInput()
    {
        char buffer[65536];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            // The test is gone: end as a closed window ends the application.
            m_input.setEnabled(false);
            QApplication::quit();
            return;
        }
        m_pending.append(buffer, got);
        qsizetype end;
        while ((end = m_pending.indexOf('\n')) >= 0) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            handle(line);
        }
    }

    void handle(const QByteArray& line)
    {
        json request = json::parse(line.toStdString(), nullptr, false);
        json answer = {{"id", request.is_object() ? request.value("id", json()) : json()}};
        try {
            if (!request.is_object())
                throw Failure {"the command is not a JSON object"};
            json result = perform(request.value("do", std::string()), request);
            answer.update(result);
            answer["ok"] = true;
        } catch (const Failure& failure) {
            answer["ok"] = false;
            answer["error"] = failure.error;
        } catch (const std::exception& error) {
            answer["ok"] = false;
            answer["error"] = std::string("exception: ") + error.what();
        }
        const std::string out = answer.dump() + "\n";
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
        if (m_quitting)
            QTimer::singleShot(0, qApp, &QApplication::quit);
    }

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
        if (what == "scroll") {
            const QUuid project = setupView()->projectID();
            if (!link().control(KavroPrompterAction::scroll(request.value("points", 0.0)), project))
                throw Failure {text(link().error().value_or(QStringLiteral("refused")))};
            return json::object();
        }
        if (what == "publish") {
            const bool accepted = link().preparePrompter(setupView()->projectID(), qtext(request, "script"));
            return {{"accepted", accepted}};
        }
        if (what == "signOut")
            return click(requireVisibleOrAny<QPushButton>(QStringLiteral("signOut")));
        if (what == "quit") {
            m_quitting = true;
            return json::object();
        }
        throw Failure {"unknown command '" + what + "'"};
    }

    template <typename T>
    T* requireVisibleOrAny(const QString& name)
    {
        if (T* shown = visible<T>(window(), name))
            return shown;
        if (T* any = window()->findChild<T*>(name))
            return any;
        throw Failure {"no " + text(name) + " in the window"};
    }

    KavroPrompterSetupView* setupView()
    {
        if (auto* view = visible<KavroPrompterSetupView>(window()))
            return view;
        throw Failure {"the teleprompter setup screen is not showing"};
    }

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
        m_browser = std::make_unique<testing::ServicePageBrowser>(
            qEnvironmentVariable(VrelV2Account::kCaFileEnvironmentVariable), name);
        if (!pairingCode.isEmpty())
            m_browser->pairingCode = [pairingCode] { return pairingCode; };
        m_browser->deliver = [this](const QString& callback) { m_app.webAuthentication().deliverCallback(callback); };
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
        const std::optional<KavroDeviceRole> wanted = deviceRoleFromRawValue(role);
        if (!wanted)
            throw Failure {"no role '" + text(role) + "'"};
        const int index = combo->findData(static_cast<int>(*wanted));
        if (index < 0)
            throw Failure {"the role list has no '" + text(role) + "'"};
        combo->setCurrentIndex(index);
        emit combo->activated(index);
        return json::object();
    }

    // A new project, opened from the home screen's list.
    json openProject(const QString& title, const QString& script)
    {
        const QUuid id = m_app.projects().createProject(title, script);
        const QString name = QStringLiteral("open:") + id.toString(QUuid::WithoutBraces);
        // The home screen lists the new project once it has seen the change.
        QAbstractButton* open = nullptr;
        QElapsedTimer waited;
        waited.start();
        while (!(open = window()->findChild<QAbstractButton*>(name)) && waited.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!open)
            throw Failure {"the home screen does not list the new project"};
        click(open);
        return {{"project", text(id.toString(QUuid::WithoutBraces).toUpper())}};
    }

    json selectPrompter(const QString& device)
    {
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
        if (mirror->isChecked() != on)
            click(mirror);
        return json::object();
    }

    json setFontSize(double points)
    {
        using Slider = KavroPrompterControls::Slider;
        QSlider* slider = setupView()->appearance()->slider(Slider::textSize);
        slider->setValue(KavroPrompterControls::position(Slider::textSize, points));
        return json::object();
    }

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

    json state()
    {
        json out;
        const auto& session = m_app.accountClient().session();
        out["signedIn"] = session.has_value();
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

        if (auto* screen = visible<KavroTeleprompterView>(window())) {
            json shown = prompterState(screen->canvas()->state());
            shown["progress"] = screen->canvas()->scroll().progress();
            shown["laidOutHeight"] = screen->canvas()->laidOutHeight();
            shown["buttonsShown"] = screen->buttonRow()->isVisible();
            out["teleprompterScreen"] = shown;
        }
        if (auto* setup = visible<KavroPrompterSetupView>(window())) {
            json cards = json::array();
            for (KavroPrompterChoiceCard* card : setup->choiceCards()) {
                cards.push_back({{"device", card->identity() ? json(text(*card->identity())) : json()},
                                 {"title", text(card->title())}, {"subtitle", text(card->subtitle())},
                                 {"checked", card->isChecked()}, {"enabled", card->isEnabled()}});
            }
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
};

} // namespace
} // namespace kavro

int main(int argc, char** argv)
{
    kavro::pinMediaBackend();
    kavro::KavroPrompterCanvas::cacheLargeGlyphs();
    QApplication application(argc, argv);
    kavro::KavroVrelApp::configureApplication();

    kavro::KavroSingleInstance instance(kavro::KavroVrelApp::dataFolder());
    if (!instance.acquire()) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(instance.errorString()));
        return 1;
    }
    int status = 0;
    {
        kavro::KavroVrelApp app;
        QObject::connect(&instance, &kavro::KavroSingleInstance::callbackReceived, &app.webAuthentication(),
                         &kavro::KavroWebAuthentication::deliverCallback);
        app.show();
        kavro::Driver driver(app);
        // Ready for commands once the window is up.
        std::fputs("{\"ready\":true}\n", stdout);
        std::fflush(stdout);
        status = application.exec();
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }
    return status;
}
