#pragma once

#include "coordination/ui/KavroPrompterPadInputView.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include <memory>
#include <optional>

namespace kavro {

class Clock;
class KavroLinkCoordinator;
class KavroPrompterPadPanel;
class SettingsStore;

// The one teleprompter control pad of the run. The application creates it
// with the coordinator and the settings and hands it to the screens that show
// the pad. The panel is made by the first `show` and kept for the run; a
// new input view is made only when the pad is pointed at another project
// (or again after it was hidden or closed), so a click in progress survives
// a repeated `show` for the same project. The panel's geometry is kept under
// "KavroVrel.teleprompterControlPad" and restored when the panel is made;
// without it the panel opens beside the active window (so it does not cover
// the camera preview), or centred on the primary screen when none is active.
class KavroPrompterControlPadController : public QObject {
    Q_OBJECT
public:
    static constexpr auto kGeometryKey = "KavroVrel.teleprompterControlPad";

    KavroPrompterControlPadController(KavroLinkCoordinator& link, SettingsStore& settings,
                                      QObject* parent = nullptr, const Clock* clock = nullptr);
    ~KavroPrompterControlPadController() override;

    // Points the pad at the project and brings it forward without activating
    // the application.
    void show(const QUuid& projectID);
    // Hides the pad when it is pointed at this project; otherwise nothing.
    void hide(const QUuid& projectID);

    KavroPrompterPadPanel* panel() const { return m_panel.get(); }
    KavroPrompterPadInputView* input() const { return m_input; }
    const std::optional<QUuid>& projectID() const { return m_projectID; }

private:
    void saveGeometry();
    // Where the panel first opens, with nothing saved.
    void placeFirst();
    void userClosed();

    KavroLinkCoordinator& m_link;
    SettingsStore& m_settings;
    const Clock* m_clock;
    std::unique_ptr<KavroPrompterPadPanel> m_panel;
    QPointer<KavroPrompterPadInputView> m_input;
    std::optional<QUuid> m_projectID;
};

} // namespace kavro
