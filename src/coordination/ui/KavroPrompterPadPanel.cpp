#include "coordination/ui/KavroPrompterPadPanel.h"

#include "coordination/ui/KavroX11WorkspaceHints.h"

#include <QtGui/QCloseEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroPrompterPadPanel::KavroPrompterPadPanel(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    setObjectName(QStringLiteral("prompterPadPanel"));
    setWindowTitle(QStringLiteral("Teleprompter controls"));
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    resize(kSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void KavroPrompterPadPanel::setContent(QWidget* content)
{
    if (m_content == content)
        return;
    delete m_content;
    m_content = content;
    if (content)
        layout()->addWidget(content);
}

void KavroPrompterPadPanel::closeEvent(QCloseEvent* event)
{
    event->accept(); // hidden, not deleted
    emit closed();
}

void KavroPrompterPadPanel::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (isVisible())
        emit geometryChanged();
}

void KavroPrompterPadPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (isVisible())
        emit geometryChanged();
}

void KavroPrompterPadPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The native window exists but is not mapped yet, so on X11 the hints go
    // in as properties the window manager reads when it maps the pad. Other
    // platforms (Wayland, offscreen) offer no such request.
#if QT_CONFIG(xcb)
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
            applyAllWorkspacesHints(x11->connection(), static_cast<std::uint32_t>(winId()));
    }
#endif
}

} // namespace kavro
