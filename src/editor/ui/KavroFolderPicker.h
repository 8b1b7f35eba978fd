#pragma once

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QFileDialog>

#include <functional>

class QWidget;

namespace kavro {

// One answer of the folder chooser.
struct KavroFolderChoice {
    enum class Outcome { picked, cancelled, failed };
    Outcome outcome = Outcome::cancelled;
    // Absolute local paths, when picked.
    QStringList folders;
    // The failure's sentence, when failed.
    QString failure;
};

// The desktop's folder chooser. It never blocks: a nested event loop would
// let the account change, and the sheet that asked close, underneath it.
class KavroFolderPicker {
public:
    using Answer = std::function<void(const KavroFolderChoice&)>;

    virtual ~KavroFolderPicker() = default;
    // Shows the chooser over `parent`, starting in `startFolder` when that is
    // a folder. `answer` runs once, later, unless close() comes first.
    virtual void open(QWidget* parent, const QString& startFolder, Answer answer) = 0;
    // Takes the chooser down; its answer never comes.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
};

// The application's chooser: a file dialog for one local folder, window-modal
// to `parent`, opened with open() and answered by its signals.
class KavroFileDialogFolderPicker final : public KavroFolderPicker {
public:
    ~KavroFileDialogFolderPicker() override;
    void open(QWidget* parent, const QString& startFolder, Answer answer) override;
    void close() override;
    bool isOpen() const override;
    // The open dialog, or null.
    QFileDialog* dialog() const { return m_dialog; }

    static QString title() { return QStringLiteral("Choose a folder for finished videos"); }

private:
    QPointer<QFileDialog> m_dialog;
    QMetaObject::Connection m_accepted;
    QMetaObject::Connection m_rejected;
};

} // namespace kavro
