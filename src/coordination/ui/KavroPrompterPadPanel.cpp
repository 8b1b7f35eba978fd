#include "coordination/ui/KavroPrompterPadPanel.h"

#include <QtGui/QCloseEvent>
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

} // namespace kavro
