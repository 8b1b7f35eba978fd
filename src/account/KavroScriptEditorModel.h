#pragma once

#include "model/KavroScript.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class KavroScriptLibrary;

// What the script list shows of the library: the scripts a search keeps and
// each one's word count.
namespace KavroScriptListing {

// The scripts whose title or text contains `search` (as typed, not trimmed),
// ignoring case; letters with and without accents differ, and canonically
// equivalent forms of one character match. An empty search keeps all. The
// library's order is kept.
QList<KavroScript> filtered(const QList<KavroScript>& scripts, const QString& search);

// The number of runs of characters between white space (line breaks included).
qsizetype wordCount(const QString& original);

// "%1 words" for every count (also 1).
QString wordCountText(qsizetype count);

} // namespace KavroScriptListing

// The state of one opening of the script editor: the fields as typed, whether
// a save runs, and the identifier the save sends (the script's own, or a new
// upper-case UUID made once per opening, so a retried save of a new script
// sends the same one). Main thread; `changed()` after each change, also when
// the library's sentence changes.
class KavroScriptEditorModel : public QObject {
    Q_OBJECT
public:
    KavroScriptEditorModel(KavroScriptLibrary& library, std::optional<KavroScript> script, QObject* parent = nullptr);

    KavroScriptLibrary& library() const { return m_library; }
    const std::optional<KavroScript>& script() const { return m_script; }
    // "Edit script" for a script, "New script" otherwise.
    QString navigationTitle() const;

    const QString& title() const { return m_title; }
    const QString& original() const { return m_original; }
    const QString& scriptID() const { return m_scriptID; }
    bool saving() const { return m_saving; }
    void setTitle(const QString& title);
    void setOriginal(const QString& original);

    bool canCancel() const { return !m_saving; }
    bool canSave() const;
    // "Saving…" while saving, else "Save".
    QString saveButtonText() const;
    // The library's sentence, shown under the note.
    std::optional<QString> error() const;

    // Saves the fields as they stand; true when the sheet may close.
    QCoro::Task<bool> save();

signals:
    void changed();

private:
    KavroScriptLibrary& m_library;
    std::optional<KavroScript> m_script;
    QString m_title;
    QString m_original;
    QString m_scriptID;
    bool m_saving = false;
};

} // namespace kavro
