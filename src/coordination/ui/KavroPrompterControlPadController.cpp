/*
 * Keeps one control pad panel for the run and one input view for the project the pad points at.
 * show makes the panel on first use, restores its saved geometry or places it, and swaps in a new
 * input view when the project changes or the view is gone. hide and the panel's closed signal
 * reset the view's clicks and forget the project. The panel's geometry is written to the settings
 * store whenever the panel reports a change, and also on hide and close.
 */
#include "coordination/ui/KavroPrompterControlPadController.h"

#include "coordination/ui/KavroPrompterPadInputView.h"
#include "coordination/ui/KavroPrompterPadPanel.h"
#include "platform/SettingsStore.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <algorithm>

namespace kavro {

KavroPrompterControlPadController::KavroPrompterControlPadController(KavroLinkCoordinator& link,
                                                                     SettingsStore& settings, QObject* parent,
                                                                     const Clock* clock)
    : QObject(parent)
    , m_link(link)
    , m_settings(settings)
    , m_clock(clock)
{
}

KavroPrompterControlPadController::~KavroPrompterControlPadController() = default;

void KavroPrompterControlPadController::show(const QUuid& projectID)
{
    if (!m_panel) {
        m_panel = std::make_unique<KavroPrompterPadPanel>();
        // When nothing is saved, or restoreGeometry rejects what is, the panel is placed afresh.
        const std::optional<QByteArray> saved = m_settings.data(QString::fromLatin1(kGeometryKey));
        if (!saved || !m_panel->restoreGeometry(*saved))
            placeFirst();
        // Connected only here, once, because the panel is made once.
        connect(m_panel.get(), &KavroPrompterPadPanel::geometryChanged, this,
                &KavroPrompterControlPadController::saveGeometry);
        connect(m_panel.get(), &KavroPrompterPadPanel::closed, this, &KavroPrompterControlPadController::userClosed);
    }
    // m_input is a QPointer and reads null once the view is destroyed; hide and close clear
    // m_projectID, so the next show always builds a new view.
    if (m_projectID != projectID || !m_input) {
        if (m_input)
            m_input->resetClicks();
        // The view is made without a parent and handed to the panel through setContent.
        auto* input = new KavroPrompterPadInputView(projectID, m_link, nullptr, m_clock);
        m_panel->setContent(input);
        m_input = input;
        m_projectID = projectID;
    }
    // Forward without activating: the pad is used while another window has focus.
    m_panel->show();
    // Only shown and raised, never activated, so the window in use keeps the focus.
    m_panel->raise();
}

void KavroPrompterControlPadController::placeFirst()
{
    // The frame starts at the origin with the panel's fixed size and is moved below.
    QRect frame(QPoint(), KavroPrompterPadPanel::kSize);
    // Beside the window in use (the capture screen's preview fills it), on
    // the side with room, else along its trailing edge; without one, centred.
    const QWidget* anchor = QApplication::activeWindow();
    // The panel itself being active gives no window to stand beside.
    if (anchor && anchor != m_panel.get()) {
        const QRect window = anchor->frameGeometry();
        const QScreen* screen = anchor->screen();
        // Without a screen, the window's own frame bounds the room.
        const QRect room = screen ? screen->availableGeometry() : window;
        constexpr int gap = 12;
        // The top lines up with the window's, clamped into the room; max keeps the upper bound at
        // or above the lower when the panel is taller than the room. Example: room 0…1000, height
        // 600, window top 700 gives top 400.
        frame.moveTop(std::clamp(window.top(), room.top(), std::max(room.top(), room.bottom() - frame.height())));
        // Right of the window first, then left, else overlapping it near its right edge. Example:
        // window right 1800, room right 1919, width 320: 2132 is past the room, so the left is
        // tried.
        if (window.right() + gap + frame.width() <= room.right())
            frame.moveLeft(window.right() + gap);
        else if (window.left() - gap - frame.width() >= room.left())
            frame.moveRight(window.left() - gap);
        else
            frame.moveRight(std::min(window.right(), room.right()) - gap);
        // Placed by its frame, as the window beside it was measured: the
        // top edges line up whatever the window manager's title bar.
        m_panel->resize(frame.size());
        m_panel->move(frame.topLeft());
        return;
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // With no primary screen the panel keeps its default geometry.
        frame.moveCenter(screen->availableGeometry().center());
        m_panel->setGeometry(frame);
    }
}

void KavroPrompterControlPadController::hide(const QUuid& projectID)
{
    // A hide meant for another project leaves the pad alone.
    if (m_projectID != projectID)
        return;
    if (m_input)
        m_input->resetClicks();
    m_projectID.reset();
    saveGeometry();
    // m_projectID is only set after the panel exists, so m_panel is not null when this is reached.
    m_panel->hide();
}

// Runs on the panel's closed signal; it does not hide the panel. Forgetting the project makes the
// next show build a new input view.
void KavroPrompterControlPadController::userClosed()
{
    if (m_input)
        m_input->resetClicks();
    m_projectID.reset();
    saveGeometry();
}

void KavroPrompterControlPadController::saveGeometry()
{
    // Null before the first show, when nothing is there to save.
    if (m_panel)
        m_settings.setData(QString::fromLatin1(kGeometryKey), m_panel->saveGeometry());
}

} // namespace kavro
