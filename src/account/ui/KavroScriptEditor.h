#pragma once

#include "account/KavroScriptEditorModel.h"

#include <QtWidgets/QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kavro {

// The sheet that writes a new script or changes one: a title, the text
// exactly as typed, Cancel and Save. It cannot be closed while a save runs; a
// failed save keeps it open with the library's sentence under the note.
class KavroScriptEditor : public QDialog {
    Q_OBJECT
public:
    KavroScriptEditor(KavroScriptLibrary& library, std::optional<KavroScript> script, QWidget* parent = nullptr);

    KavroScriptEditorModel& model() { return m_model; }
    QLineEdit* titleField() const { return m_titleField; }
    QPlainTextEdit* textEditor() const { return m_text; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    QLabel* errorLabel() const { return m_error; }

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void refresh();
    QCoro::Task<void> runSave();

    KavroScriptEditorModel m_model;
    QLineEdit* m_titleField;
    QPlainTextEdit* m_text;
    QPushButton* m_save;
    QPushButton* m_cancel;
    QLabel* m_heading;
    QLabel* m_error;
};

} // namespace kavro
