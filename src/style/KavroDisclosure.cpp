/*
 * Builds a disclosure group whose title button state, chevron icon and content visibility are all
 * derived from m_expanded by sync(). Clicks never change m_expanded; they only emit
 * expansionRequested, and setExpanded is the only path that changes it. sync runs after
 * construction, after content replacement, after an expansion change and on palette changes, so
 * the chevron is redrawn whenever its colour source changes.
 */
#include "style/KavroDisclosure.h"

#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QEvent>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroDisclosure::KavroDisclosure(const QString& title, QWidget* parent)
    : QWidget(parent)
{
    QFont semibold = kavroFont(KavroTextStyle::subheadline, font());
    semibold.setWeight(QFont::DemiBold);
    setFont(semibold);

    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(contentSpacing);
    m_title = new QToolButton;
    m_title->setText(title);
    m_title->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_title->setCheckable(true);
    m_title->setAutoRaise(true);
    m_title->setFont(semibold);
    m_title->setAccessibleName(title);
    // The button shows the screen's state, not its own: a click only asks.
    connect(m_title, &QToolButton::clicked, this, [this] {
        // A checkable button flips its own checked state on click; resetting it to m_expanded
        // undoes that flip until the screen answers with setExpanded.
        m_title->setChecked(m_expanded);
        emit expansionRequested(!m_expanded);
    });
    m_layout->addWidget(m_title, 0, Qt::AlignLeft);
    sync();
}

void KavroDisclosure::setContent(QWidget* content)
{
    // Passing the current content again returns early; otherwise it would be deleted and then
    // added to the layout as a dangling pointer.
    if (m_content == content)
        return;
    // Deleting a null previous content does nothing. The new content is added after the title, so
    // it sits below it, separated by contentSpacing.
    delete m_content;
    m_content = content;
    // A null content is allowed; the group then shows only its title.
    if (m_content)
        m_layout->addWidget(m_content);
    sync();
}

void KavroDisclosure::setExpanded(bool expanded)
{
    if (m_expanded == expanded)
        return;
    m_expanded = expanded;
    sync();
}

void KavroDisclosure::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The chevron icon is rendered with the palette's ButtonText colour baked in, so a palette
    // change has to rebuild it.
    if (event->type() == QEvent::PaletteChange)
        sync();
}

void KavroDisclosure::sync()
{
    m_title->setChecked(m_expanded);
    m_title->setIcon(kavroSymbol(m_expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"),
                                 palette().color(QPalette::ButtonText)));
    if (m_content)
        m_content->setVisible(m_expanded);
}

} // namespace kavro
