/*
 * Builds a dialog from two plain-text labels above a button box. Clicking a button records it and
 * then rejects or accepts the dialog according to its role. title and message are read back from
 * the labels, and setMessage hides the message label whenever the text is empty. The first button
 * added becomes the default, so Enter presses it.
 */
#include "style/KavroAlert.h"

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {
// Plain text with link opening off, selectable only with the mouse, and wrapping. The label has no
// parent until the layout adopts it.
QLabel* plainLabel(const QString& text)
{
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    label->setText(text);
    return label;
}
} // namespace

KavroAlert::KavroAlert(const QString& title, const QString& message, QWidget* parent)
    : QDialog(parent)
    , m_title(plainLabel(title))
    , m_message(plainLabel(message))
    , m_buttons(new QDialogButtonBox)
{
    setWindowTitle(title);
    setMinimumWidth(320);
    QFont bold = m_title->font();
    bold.setWeight(QFont::Bold);
    // The title is bold and 10% larger than the label's font.
    bold.setPointSizeF(bold.pointSizeF() * 1.1);
    m_title->setFont(bold);
    m_title->setObjectName(QStringLiteral("alertTitle"));
    m_message->setObjectName(QStringLiteral("alertMessage"));

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(10);
    layout->addWidget(m_title);
    layout->addWidget(m_message);
    layout->addSpacing(6);
    layout->addWidget(m_buttons);
    // Only now that it belongs to the alert: shown while it had no parent, the
    // label would open as a window of its own.
    m_message->setVisible(!message.isEmpty());

    // The button is stored before the dialog finishes, so clickedButton is set by the time exec
    // returns. Reject and No roles reject; every other role, Help included, accepts.
    connect(m_buttons, &QDialogButtonBox::clicked, this, [this](QAbstractButton* button) {
        m_clicked = button;
        switch (m_buttons->buttonRole(button)) {
        case QDialogButtonBox::RejectRole:
        case QDialogButtonBox::NoRole:
            reject();
            break;
        default:
            accept();
            break;
        }
    });
}

QString KavroAlert::title() const
{
    return m_title->text();
}

QString KavroAlert::message() const
{
    return m_message->text();
}

void KavroAlert::setMessage(const QString& message)
{
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
}

QPushButton* KavroAlert::addButton(const QString& text, QDialogButtonBox::ButtonRole role)
{
    QPushButton* button = m_buttons->addButton(text, role);
    // Only the first button added is made the default; later ones keep whatever default state the
    // button box gives them.
    if (m_buttons->buttons().size() == 1)
        button->setDefault(true);
    return button;
}

QList<QAbstractButton*> KavroAlert::buttons() const
{
    return m_buttons->buttons();
}

} // namespace kavro
