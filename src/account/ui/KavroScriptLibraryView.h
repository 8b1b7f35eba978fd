#pragma once

#include "account/KavroScriptLibrary.h"
#include "account/ui/KavroScriptEditor.h"
#include "style/KavroPage.h"

#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace kavro {

class SettingsStore;
class VrelV2Account;

// The account's saved scripts: a search field, "New script", one card per
// script with its title, the start of its text and its word count, and the
// editor sheet. With a selection action, picking a script hands it over
// (the Scripts tab starts a project with it); without one, picking opens the
// editor. Each screen owns its own library, fetched each time it is shown
// and on Refresh.
class KavroScriptLibraryView : public KavroPage {
    Q_OBJECT
public:
    using SelectAction = std::function<void(const KavroScript&)>;

    KavroScriptLibraryView(VrelV2Account& account, SettingsStore& settings, SelectAction onSelect = {},
                           QWidget* parent = nullptr);
    ~KavroScriptLibraryView() override;

    QString navigationTitle() const override;

    KavroScriptLibrary& library() { return m_library; }
    const SelectAction& selectAction() const { return m_onSelect; }
    QLineEdit* searchField() const { return m_search; }
    QToolButton* newScriptButton() const { return m_newScript; }
    // The scripts shown now, in order.
    const QList<KavroScript>& shownScripts() const { return m_shown; }
    // The editor sheet while one is open.
    KavroScriptEditor* editor() const { return m_editor; }
    // The identity of the editor's opening, new for every opening.
    const std::optional<QUuid>& editing() const { return m_editing; }

    // What a row's main area does: hand the script over, or edit it.
    void pick(const KavroScript& script);
    void openEditor(std::optional<KavroScript> script);
    // The row's context menu ("Edit script", "Delete script").
    QMenu* makeRowMenu(const KavroScript& script, QWidget* parent);
    void reload();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    QWidget* makeRow(const KavroScript& script);

    KavroScriptLibrary m_library;
    SelectAction m_onSelect;
    QLineEdit* m_search;
    QToolButton* m_newScript;
    QLabel* m_error;
    QLabel* m_empty;
    QProgressBar* m_progress;
    QWidget* m_rowList;
    QVBoxLayout* m_rows;
    QList<KavroScript> m_shown;
    std::optional<QUuid> m_editing;
    QPointer<KavroScriptEditor> m_editor;
};

} // namespace kavro
