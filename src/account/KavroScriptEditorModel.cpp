/*
 * Provides the search filter and word count for the script list, and the editor state for one
 * script: the typed fields, a saving flag and the identifier sent on save. Saving hands the fields
 * to KavroScriptLibrary::save and sets the flag around the awaited call. Library changes are
 * forwarded as this model's changed(), so the view re-reads everything, including the library's
 * sentence, from one signal.
 */
#include "account/KavroScriptEditorModel.h"

#include "account/KavroScriptLibrary.h"
#include "base/UuidText.h"
#include "model/KavroScriptTransfer.h"
#include "model/Words.h"

#include <QtCore/QPointer>
#include <QtCore/QUuid>

namespace kavro {

namespace KavroScriptListing {

QList<KavroScript> filtered(const QList<KavroScript>& scripts, const QString& search)
{
    // Returning the input as it is keeps the library's order and normalizes nothing.
    if (search.isEmpty())
        return scripts;
    // Composed forms on both sides make canonically equivalent spellings
    // equal while an accented letter stays different from its bare letter.
    const QString needle = search.normalized(QString::NormalizationForm_C);
    QList<KavroScript> kept;
    for (const KavroScript& script : scripts) {
        if (script.title.normalized(QString::NormalizationForm_C).contains(needle, Qt::CaseInsensitive)
            || script.original.normalized(QString::NormalizationForm_C).contains(needle, Qt::CaseInsensitive))
            kept.append(script);
    }
    return kept;
}

qsizetype wordCount(const QString& original)
{
    return splitIntoWords(original).size();
}

QString wordCountText(qsizetype count)
{
    return QStringLiteral("%1 words").arg(count);
}

} // namespace KavroScriptListing

KavroScriptEditorModel::KavroScriptEditorModel(KavroScriptLibrary& library, std::optional<KavroScript> script,
                                               QObject* parent)
    : QObject(parent)
    , m_library(library)
    , m_script(std::move(script))
{
    if (m_script) {
        m_title = m_script->title;
        m_original = m_script->original;
        m_scriptID = m_script->id;
    } else {
        m_scriptID = uuidUpperString(QUuid::createUuid());
    }
    connect(&m_library, &KavroScriptLibrary::changed, this, &KavroScriptEditorModel::changed);
}

QString KavroScriptEditorModel::navigationTitle() const
{
    return m_script ? QStringLiteral("Edit script") : QStringLiteral("New script");
}

void KavroScriptEditorModel::setTitle(const QString& title)
{
    if (title == m_title)
        return;
    m_title = title;
    emit changed();
}

void KavroScriptEditorModel::setOriginal(const QString& original)
{
    if (original == m_original)
        return;
    m_original = original;
    emit changed();
}

bool KavroScriptEditorModel::canSave() const
{
    // The title is not checked here: an empty title is allowed, because the library derives one
    // from the text when saving.
    return !m_saving && KavroScriptTransfer::isValidScript(m_original);
}

QString KavroScriptEditorModel::saveButtonText() const
{
    return m_saving ? QStringLiteral("Saving…") : QStringLiteral("Save");
}

std::optional<QString> KavroScriptEditorModel::error() const
{
    return m_library.error();
}

QCoro::Task<bool> KavroScriptEditorModel::save()
{
    // A second tap while a save runs returns false, so the sheet stays open; the running save
    // reports its own result.
    if (m_saving)
        co_return false;
    m_saving = true;
    emit changed();
    // The model may be destroyed while the library request is pending. After resuming, its members
    // are touched only if the guard still points to it.
    QPointer<KavroScriptEditorModel> self(this);
    QCoro::Task<bool> saving = m_library.save(m_scriptID, m_title, m_original);
    const bool saved = co_await std::move(saving);
    if (!self)
        co_return saved;
    m_saving = false;
    emit changed();
    co_return saved;
}

} // namespace kavro
