#pragma once

#include "editor/KavroExportDestinationStore.h"

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QToolButton;

namespace kavro {

class KavroEditModel;

// The bar at the bottom of the editor: the latest delivery's sentence, the
// destination menu, whether the review changes are saved (with a retry) and
// "Export video". It keeps no state of its own: what is shown and enabled is
// `state()` of the model's values, and each control starts a model action.
class KavroEditExportBar : public QWidget {
    Q_OBJECT
public:
    // The model's values the bar reads.
    struct Input {
        QString deliveryStatus;
        bool isBusy = false;
        // A delivery runs (after an export, or of the existing export).
        bool isDelivering = false;
        // The saved review choices hold at least one section.
        bool hasSavedChoices = false;
        bool reviewSaveFailed = false;
        // A write of the choices or of the project index has not ended yet.
        bool reviewSaving = false;
        bool canEdit = false;
        // The document keeps at least one range.
        bool hasKeptRange = false;
        bool hasExport = false;
        std::optional<KavroExportDestinationStore::Destination> destination;
        QString summary;

        static Input of(const KavroEditModel& model);
    };

    // `saving` while a write is in flight: "Changes saved" only once it landed.
    enum class SaveStatus { hidden, saving, saved, notSaved };

    struct State {
        // Empty when the sentence is hidden.
        QString deliveryStatus;
        // The destination's summary on one line, and its symbol.
        QString destinationSummary;
        QString destinationSymbol;
        bool destinationEnabled = false;
        // "Save existing export" and "Show existing export in folder".
        bool existingExportItems = false;
        SaveStatus saveStatus = SaveStatus::hidden;
        bool retryEnabled = false;
        bool exportEnabled = false;
        // "Cancel", while a delivery runs.
        bool cancelShown = false;
        friend bool operator==(const State&, const State&) = default;
    };

    static State state(const Input& input);

    static inline const QString changeDestinationText = QStringLiteral("Change export destination");
    static inline const QString saveExistingText = QStringLiteral("Save existing export");
    static inline const QString showInFolderText = QStringLiteral("Show existing export in folder");
    static inline const QString savingText = QStringLiteral("Saving…");
    static inline const QString savedText = QStringLiteral("Changes saved");
    static inline const QString notSavedText = QStringLiteral("Changes not saved");
    static inline const QString retryText = QStringLiteral("Retry saving");
    static inline const QString exportText = QStringLiteral("Export video");
    static inline const QString cancelText = QStringLiteral("Cancel");

    explicit KavroEditExportBar(KavroEditModel& model, QWidget* parent = nullptr);

    QLabel* deliveryStatusLabel() const { return m_deliveryStatus; }
    QToolButton* destinationButton() const { return m_destinationButton; }
    QMenu* destinationMenu() const { return m_menu; }
    QAction* changeDestinationAction() const { return m_change; }
    QAction* saveExistingAction() const { return m_saveExisting; }
    QAction* showInFolderAction() const { return m_showInFolder; }
    QWidget* savingStatus() const { return m_saving; }
    QWidget* savedStatus() const { return m_saved; }
    QWidget* notSavedStatus() const { return m_notSaved; }
    QPushButton* retryButton() const { return m_retry; }
    QPushButton* exportButton() const { return m_export; }
    QPushButton* cancelButton() const { return m_cancel; }

    // The widest the destination's summary is drawn before it is elided.
    static constexpr int summaryWidth = 320;

protected:
    void changeEvent(QEvent* event) override;

private:
    void sync();
    void paintSymbols();

    KavroEditModel& m_model;
    State m_state;
    QLabel* m_deliveryStatus = nullptr;
    QToolButton* m_destinationButton = nullptr;
    QMenu* m_menu = nullptr;
    QAction* m_change = nullptr;
    QAction* m_saveExisting = nullptr;
    QAction* m_showInFolder = nullptr;
    QWidget* m_saving = nullptr;
    QLabel* m_savingSymbol = nullptr;
    QWidget* m_saved = nullptr;
    QLabel* m_savedSymbol = nullptr;
    QWidget* m_notSaved = nullptr;
    QLabel* m_notSavedSymbol = nullptr;
    QLabel* m_notSavedLabel = nullptr;
    QPushButton* m_retry = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace kavro
