#include "coordination/ui/KavroPrompterControlPadController.h"

#include "coordination/ui/KavroPrompterPadInputView.h"
#include "coordination/ui/KavroPrompterPadPanel.h"
#include "platform/SettingsStore.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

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
        const std::optional<QByteArray> saved = m_settings.data(QString::fromLatin1(kGeometryKey));
        if (!saved || !m_panel->restoreGeometry(*saved)) {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                QRect frame(QPoint(), KavroPrompterPadPanel::kSize);
                frame.moveCenter(screen->availableGeometry().center());
                m_panel->setGeometry(frame);
            }
        }
        connect(m_panel.get(), &KavroPrompterPadPanel::geometryChanged, this,
                &KavroPrompterControlPadController::saveGeometry);
        connect(m_panel.get(), &KavroPrompterPadPanel::closed, this, &KavroPrompterControlPadController::userClosed);
    }
    if (m_projectID != projectID || !m_input) {
        if (m_input)
            m_input->resetClicks();
        auto* input = new KavroPrompterPadInputView(projectID, m_link, nullptr, m_clock);
        m_panel->setContent(input);
        m_input = input;
        m_projectID = projectID;
    }
    // Forward without activating: the pad is used while another window has focus.
    m_panel->show();
    m_panel->raise();
}

void KavroPrompterControlPadController::hide(const QUuid& projectID)
{
    if (m_projectID != projectID)
        return;
    if (m_input)
        m_input->resetClicks();
    m_projectID.reset();
    saveGeometry();
    m_panel->hide();
}

void KavroPrompterControlPadController::userClosed()
{
    if (m_input)
        m_input->resetClicks();
    m_projectID.reset();
    saveGeometry();
}

void KavroPrompterControlPadController::saveGeometry()
{
    if (m_panel)
        m_settings.setData(QString::fromLatin1(kGeometryKey), m_panel->saveGeometry());
}

} // namespace kavro
