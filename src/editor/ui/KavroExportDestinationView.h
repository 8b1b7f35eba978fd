#pragma once

#include "base/Json.h"
#include "editor/KavroExportDestinationStore.h"
#include "editor/ui/KavroFolderPicker.h"

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class GuidedPrimaryButton;
class KavroGlassSurface;

// What confirming the destination sheet leads to; it only changes the confirm
// button's title. "export" is a keyword here.
enum class KavroExportDestinationAction { choose, export_, saveExisting };

constexpr auto rawValueTable(KavroExportDestinationAction)
{
    return std::to_array<RawValue<KavroExportDestinationAction>>({
        {KavroExportDestinationAction::choose, "choose"},
        {KavroExportDestinationAction::export_, "export"},
        {KavroExportDestinationAction::saveExisting, "saveExisting"},
    });
}

// A plain-text line that never wraps: line breaks read as spaces and a text
// wider than the label is shortened in the middle. For names from outside.
class KavroOneLineLabel final : public QLabel {
    Q_OBJECT
public:
    explicit KavroOneLineLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    // The text as given.
    const QString& fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString m_full;
    QString m_flat;
};

// One destination of the sheet: symbol, title, detail and whether it is
// selected, as a flat button over the whole row.
class KavroDestinationRowButton final : public QAbstractButton {
    Q_OBJECT
public:
    KavroDestinationRowButton(const QString& symbol, const QString& title, QWidget* parent = nullptr);
    void setDetail(const QString& detail);
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    QString title() const { return m_title->text(); }
    const QString& detail() const { return m_detail->fullText(); }
    // "checkmark.circle.fill" when selected, else "circle".
    QString indicatorSymbol() const;
    const QString& symbol() const { return m_symbol; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawSymbols();
    QString m_symbol;
    bool m_selected = false;
    QLabel* m_icon;
    QLabel* m_title;
    KavroOneLineLabel* m_detail;
    QLabel* m_indicator;
};

// "Save finished videos": where the signed-in account's finished videos go,
// Photos or a folder. The sheet edits a draft and writes it to the store only
// on confirmation, and only for the account that was signed in when it was
// shown: it closes, saving nothing, as soon as the store serves another
// account. Created when the sheet is shown.
class KavroExportDestinationView : public QWidget {
    Q_OBJECT
public:
    using Destination = KavroExportDestinationStore::Destination;

    static inline const QString titleText = QStringLiteral("Save finished videos");
    static inline const QString explanationText =
        QStringLiteral("This device remembers your choice for this account. You can change it before any export.");
    // Photos is the user's Videos folder on this system.
    static inline const QString photosDetailText = QStringLiteral("Save finished videos to your Videos folder.");
    static inline const QString noFolderText = QStringLiteral("Click to choose a folder for finished videos.");
    static inline const QString changeFolderSuffix = QStringLiteral(" · Click to change folder.");
    static inline const QString useFolderSuffix = QStringLiteral(" · Use this folder; tap again to change it.");
    // While the folder answers its check, and once it has taken too long.
    static inline const QString checkingFolderSuffix = QStringLiteral(" · Checking this folder…");
    static inline const QString notAnsweringSuffix =
        QStringLiteral(" · This folder is not answering. Click to choose another folder.");

    // `onConfirm` runs once after a successful save, before `dismiss`; either
    // may be empty. `dismiss` closes the sheet. Without a picker the file
    // dialog one is used.
    KavroExportDestinationView(KavroExportDestinationStore& manager, KavroExportDestinationAction confirmationAction,
                               std::function<void()> onConfirm, std::function<void()> dismiss,
                               std::unique_ptr<KavroFolderPicker> picker = {}, QWidget* parent = nullptr);
    ~KavroExportDestinationView() override;

    KavroExportDestinationStore& manager() const { return m_manager; }
    KavroExportDestinationAction confirmationAction() const { return m_action; }
    bool choosingFolder() const { return m_choosingFolder; }
    const std::optional<Destination>& draftDestination() const { return m_draftDestination; }
    const std::optional<QString>& draftFolder() const { return m_draftFolder; }
    const std::optional<QString>& owner() const { return m_owner; }
    // The sheet closed (by itself or from outside); nothing it hears changes anything.
    bool isClosed() const { return m_closed; }
    KavroFolderPicker& picker() const { return *m_picker; }

    void choosePhotos();
    // Selects Files; opens the chooser when Files was already selected or no
    // folder is known, so the first tap on a known folder only selects it.
    void chooseFiles();
    // The chooser's answer: a cancellation changes nothing, a failure goes to
    // the store's error, a folder becomes the draft only while the store
    // still serves the sheet's account.
    void importFolder(const KavroFolderChoice& choice);
    // Saves the draft for the sheet's account, confirms and closes. Does
    // nothing unless canConfirm(); a failure goes to the store's error and
    // the sheet stays open. A Files draft is checked first, off the window
    // thread: the sheet waits for the answer (confirming()), and choosing
    // another folder, Photos or "Cancel" gives that check up.
    void confirm();
    // A confirmation waits for its folder's check.
    bool confirming() const { return m_confirming; }
    // "Cancel": closes, nothing saved.
    void cancel();
    // The presentation closed the sheet (Escape, its close button, or its
    // owner): the chooser goes and later answers are dropped.
    void sheetClosed();

    QString filesDetail() const;
    static QString filesDetail(const std::optional<Destination>& draft, const std::optional<QString>& folder,
                               KavroExportDestinationStore::FolderCheck check = KavroExportDestinationStore::FolderCheck::none);
    // How the store's check of the draft folder stands (none when it checks another).
    KavroExportDestinationStore::FolderCheck draftFolderCheck() const;
    QString confirmTitle() const;
    static QString confirmTitle(KavroExportDestinationAction action, const std::optional<Destination>& draft);
    bool canConfirm() const;
    static bool canConfirm(const std::optional<Destination>& draft, const std::optional<QString>& folder);
    // One destination row on its glass card; the row button is the card's
    // only button.
    static KavroGlassSurface* destinationRow(const QString& symbol, const QString& title, const QString& detail,
                                             bool selected);

    KavroDestinationRowButton* photosRow() const { return m_photosRow; }
    KavroDestinationRowButton* filesRow() const { return m_filesRow; }
    GuidedPrimaryButton* confirmButton() const { return m_confirm; }
    QAbstractButton* cancelButton() const { return m_cancel; }
    QLabel* errorLabel() const { return m_error; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void storeChanged();
    void openPicker();
    void finish();
    void confirmed();
    void giveUpConfirming();

    KavroExportDestinationStore& m_manager;
    KavroExportDestinationAction m_action;
    std::function<void()> m_onConfirm;
    std::function<void()> m_dismiss;
    std::unique_ptr<KavroFolderPicker> m_picker;
    bool m_choosingFolder = false;
    std::optional<Destination> m_draftDestination;
    std::optional<QString> m_draftFolder;
    std::optional<QString> m_owner;
    bool m_closed = false;
    bool m_confirming = false;
    // Tells a chooser answer from an older, abandoned one.
    quint64 m_pickRequest = 0;

    KavroDestinationRowButton* m_photosRow = nullptr;
    KavroDestinationRowButton* m_filesRow = nullptr;
    QLabel* m_error = nullptr;
    GuidedPrimaryButton* m_confirm = nullptr;
    QAbstractButton* m_cancel = nullptr;
};

} // namespace kavro
