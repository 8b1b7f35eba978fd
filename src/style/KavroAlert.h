#pragma once

#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>

class QAbstractButton;
class QLabel;
class QPushButton;

namespace kavro {

// An alert with a title, a message and its buttons. Both texts are shown as
// plain text: messages carry errors, file names and service texts, which must
// never be read as markup or open links (a message box's informative text
// would). Any button or other dismissal finishes the dialog.
class KavroAlert : public QDialog {
    Q_OBJECT
public:
    KavroAlert(const QString& title, const QString& message, QWidget* parent = nullptr);

    QString title() const;
    QString message() const;
    void setMessage(const QString& message);

    QPushButton* addButton(const QString& text, QDialogButtonBox::ButtonRole role);
    QList<QAbstractButton*> buttons() const;
    // The button that finished the alert, or null after another dismissal.
    QAbstractButton* clickedButton() const { return m_clicked; }

private:
    QLabel* m_title;
    QLabel* m_message;
    QDialogButtonBox* m_buttons;
    QAbstractButton* m_clicked = nullptr;
};

} // namespace kavro
