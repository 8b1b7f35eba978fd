/*
 * Keeps the signed-in account's script list in step with the account service and with a
 * per-account cache in the settings store. attach switches the list to a new account's cached copy
 * when the account client publishes another session. reload, save and deleteScript each take a
 * snapshot of the session and await one request. They apply the reply only if the object still
 * exists and requireSameSession accepts the snapshot. Failures become one sentence in m_error.
 */
#include "account/KavroScriptLibrary.h"

#include "account/VrelV2Account.h"
#include "base/Json.h"
#include "base/Text.h"
#include "model/KavroScriptTransfer.h"
#include "model/Words.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"

#include <QtCore/QPointer>

namespace kavro {

namespace {

QString sentenceOf(const std::exception& failure)
{
    // Errors of the project's own type carry their own message, shown as is; any other exception
    // gets the generic request-failed text.
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return error->message();
    return QString::fromLatin1(AccountText::requestFailed);
}

} // namespace

KavroScriptLibrary::Response KavroScriptLibrary::Response::fromJson(const JsonReader& reader)
{
    return Response {reader.read<QList<KavroScript>>("scripts")};
}

KavroScriptLibrary::KavroScriptLibrary(VrelV2Account& account, SettingsStore& settings, QObject* parent)
    : QObject(parent)
    , m_account(account)
    , m_settings(settings)
{
    attach(m_account.session());
    // Each later session value is handled in a turn of its own, with the value
    // it had when it was published.
    connect(&m_account, &VrelV2Account::changed, this, [this] {
        // attach ignores a session whose account equals the current owner, so other changed()
        // emissions of the same account leave the list and its error alone.
        QMetaObject::invokeMethod(
            this, [this, session = m_account.session()] { attach(session); }, Qt::QueuedConnection);
    });
}

QString KavroScriptLibrary::cacheKey(const QString& accountID)
{
    // The prefix plus accountKey is the same key that VrelV2Account::wipeLocalAccountData removes
    // when the account is deleted.
    return QString::fromLatin1(kCacheKeyPrefix) + accountKey(accountID);
}

QString KavroScriptLibrary::chosenTitle(const QString& title, const QString& original)
{
    QString chosen = title.trimmed();
    // Example: an empty title with the text "Hello there, this is my first take today okay" gives
    // "Hello there, this is my first take" (seven words).
    if (chosen.isEmpty())
        chosen = splitIntoWords(original).mid(0, kTitleWords).join(QLatin1Char(' '));
    return truncatedToGraphemes(chosen, kTitleCharacters);
}

void KavroScriptLibrary::attach(const std::optional<VrelV2AccountSession>& session)
{
    std::optional<QString> account;
    if (session)
        account = session->accountID;
    // The same account, or still signed out, keeps the list and its error as they are.
    if (account == m_owner)
        return;
    m_scripts.clear();
    m_error.reset();
    m_owner = account;
    if (account) {
        if (const std::optional<QByteArray> cached = m_settings.data(cacheKey(*account))) {
            try {
                m_scripts = JsonReader::decode<QList<KavroScript>>(*cached);
            } catch (const DecodingError&) {
                // A cache that does not read is ignored; the next fetch replaces it.
            }
        }
    }
    emit changed();
}

void KavroScriptLibrary::storeCache()
{
    if (!m_owner)
        return;
    try {
        m_settings.setData(cacheKey(*m_owner), JsonWriter::encode(m_scripts));
    } catch (const EncodingError&) {
        // Nothing is written; the previous cache stays.
    }
}

QCoro::Task<void> KavroScriptLibrary::reload()
{
    const std::optional<VrelV2AccountSession> current = m_account.session();
    if (!current) {
        m_scripts.clear();
        m_owner.reset();
        emit changed();
        co_return;
    }
    const VrelV2AccountSession snapshot = *current;
    // The queued attach may not have run yet; switching the owner here keeps the fetched list from
    // being filed under the previous account.
    if (m_owner != snapshot.accountID) {
        m_scripts.clear();
        m_owner = snapshot.accountID;
    }
    // A counter rather than a flag, because reloads may overlap; loading() stays true until the
    // last one finishes.
    ++m_loadingCount;
    emit changed();

    QPointer<KavroScriptLibrary> self(this);
    std::optional<QString> failure;
    try {
        QCoro::Task<Response> request = m_account.request<Response>(
            QStringLiteral("scripts"), "GET", std::nullopt, VrelV2Account::kRequestTimeout, true);
        Response reply = co_await std::move(request);
        if (!self)
            co_return;
        // A changed session throws here and goes to the catch like any request failure; the check
        // below decides whether it is shown.
        m_account.requireSameSession(snapshot);
        m_scripts = std::move(reply.scripts);
        m_error.reset();
        storeCache();
    } catch (const std::exception& error) {
        failure = sentenceOf(error);
    }
    if (!self)
        co_return;
    // A failure is reported only while the list still belongs to the account
    // asked for; a change of account ends the fetch silently (the list
    // follows the new account as soon as it hears of it).
    const std::optional<VrelV2AccountSession>& now = m_account.session();
    if (failure && m_owner == snapshot.accountID && now && now->accountID == snapshot.accountID)
        m_error = QString::fromLatin1(kSyncFailedPrefix) + *failure;
    --m_loadingCount;
    emit changed();
}

void KavroScriptLibrary::requireOk(const QMap<QString, bool>& reply)
{
    // Both {} and {"ok": false}, or a map without "ok", count as an invalid response.
    if (reply.isEmpty() || !reply.value(QStringLiteral("ok"), false))
        throw VrelV2AccountError::invalidResponse();
}

bool KavroScriptLibrary::isValidTitle(const QString& title)
{
    return graphemeCount(title) <= kTitleCharacters;
}

QCoro::Task<bool> KavroScriptLibrary::save(QString id, QString title, QString original)
{
    // The text is checked before the session, so an invalid text gets the length sentence even
    // when signed out; neither case sends a request.
    if (!KavroScriptTransfer::isValidScript(original)) {
        m_error = QString::fromLatin1(kInvalidScript);
        emit changed();
        co_return false;
    }
    if (!m_account.session()) {
        m_error = QString::fromLatin1(kSignInToSave);
        emit changed();
        co_return false;
    }
    const VrelV2AccountSession snapshot = *m_account.session();
    const QString chosen = chosenTitle(title, original);

    QPointer<KavroScriptLibrary> self(this);
    try {
        QMap<QString, QString> body;
        body.insert(QStringLiteral("id"), id);
        body.insert(QStringLiteral("title"), chosen);
        body.insert(QStringLiteral("original"), original);
        QCoro::Task<QMap<QString, bool>> request = m_account.request<QMap<QString, bool>>(
            QStringLiteral("scripts"), "PUT", std::move(body), VrelV2Account::kRequestTimeout, true);
        const QMap<QString, bool> reply = co_await std::move(request);
        if (!self)
            co_return false;
        m_account.requireSameSession(snapshot);
        requireOk(reply);
    } catch (const std::exception& error) {
        if (!self)
            co_return false;
        m_error = sentenceOf(error);
        emit changed();
        co_return false;
    }

    KavroScript stored {id, chosen, original, m_account.clock().now().wholeSecondsSince1970()};
    // Removing any entry with the same id before prepending moves an edited script to the top
    // rather than listing it twice.
    m_scripts.removeIf([&](const KavroScript& script) { return script.id == id; });
    m_scripts.prepend(std::move(stored));
    storeCache();
    m_error.reset();
    emit changed();
    co_return true;
}

QCoro::Task<void> KavroScriptLibrary::deleteScript(KavroScript script)
{
    if (!m_account.session())
        co_return;
    const VrelV2AccountSession snapshot = *m_account.session();

    QPointer<KavroScriptLibrary> self(this);
    try {
        // Only an identifier of the service's own form becomes a path; any
        // other could aim the request elsewhere.
        const std::optional<QString> path = VrelV2Account::scriptPath(script.id);
        // A malformed id surfaces as the invalid-response sentence, through the same catch as
        // request failures.
        if (!path)
            throw VrelV2AccountError::invalidResponse();
        QCoro::Task<QMap<QString, bool>> request = m_account.request<QMap<QString, bool>>(
            *path, "DELETE", std::nullopt, VrelV2Account::kRequestTimeout, true);
        const QMap<QString, bool> reply = co_await std::move(request);
        if (!self)
            co_return;
        m_account.requireSameSession(snapshot);
        requireOk(reply);
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        m_error = sentenceOf(error);
        emit changed();
        co_return;
    }

    // Unlike a save, a successful delete leaves any earlier error sentence in place.
    m_scripts.removeIf([&](const KavroScript& item) { return item.id == script.id; });
    storeCache();
    emit changed();
}

} // namespace kavro
