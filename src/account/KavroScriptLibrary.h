#pragma once

#include "account/VrelV2AccountRecords.h"
#include "model/KavroScript.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class JsonReader;
class SettingsStore;
class VrelV2Account;

// The signed-in account's saved scripts: listed from the account service,
// kept per account in the settings store so the list shows before (and
// without) a successful sync, saved and deleted on the service.
//
// Follows the account client's session by itself. The list changes only
// after the service confirmed an operation, and a reply is applied only when
// the session that sent the request is still the signed-in one. Operations
// may overlap; among those of one session, the one finishing last decides
// the list. Main thread only; `changed()` after each change.
class KavroScriptLibrary : public QObject {
    Q_OBJECT
public:
    // Reply of GET "scripts".
    struct Response {
        QList<KavroScript> scripts;
        static Response fromJson(const JsonReader& reader);
    };

    static constexpr char kCacheKeyPrefix[] = "KavroVrel.scripts.";
    static constexpr qsizetype kTitleWords = 7;
    static constexpr qsizetype kTitleCharacters = 120;

    // Points itself at the current session at once; sends no request.
    KavroScriptLibrary(VrelV2Account& account, SettingsStore& settings, QObject* parent = nullptr);

    const QList<KavroScript>& scripts() const { return m_scripts; }
    // A list request is running.
    bool loading() const { return m_loadingCount > 0; }
    // The one sentence to show, until a successful fetch or save or an account change clears it.
    const std::optional<QString>& error() const { return m_error; }
    // The account whose scripts the list holds.
    const std::optional<QString>& owner() const { return m_owner; }

    // Points the list at `session`'s account: its cached list, no request.
    void attach(const std::optional<VrelV2AccountSession>& session);
    // Fetches the list from the service.
    QCoro::Task<void> reload();
    // Stores the script on the service (one request creates or changes it);
    // true once stored and listed first, false with the sentence in `error()`.
    QCoro::Task<bool> save(QString id, QString title, QString original);
    // Deletes the script on the service, then from the list.
    QCoro::Task<void> deleteScript(KavroScript script);

    static QString cacheKey(const QString& accountID);
    // Writes the list to the owner's cache entry (nothing without an owner).
    void storeCache();

    // The title a save sends: `title` trimmed, else the first seven words of
    // `original` joined by single spaces, cut to 120 user-perceived characters.
    static QString chosenTitle(const QString& title, const QString& original);
    // Whether the service keeps `title`: at most kTitleCharacters
    // user-perceived characters (the service applies the same rule).
    static bool isValidTitle(const QString& title);

    static constexpr char kSyncFailedPrefix[] = "Your scripts could not sync. Saved cached scripts remain available. ";
    static constexpr char kInvalidScript[] = "Enter a script of no more than 40,000 characters.";
    static constexpr char kSignInToSave[] = "Sign in to save a script.";

signals:
    void changed();

private:
    // Checks a save or delete reply: a non-empty object whose "ok" is true.
    static void requireOk(const QMap<QString, bool>& reply);

    VrelV2Account& m_account;
    SettingsStore& m_settings;
    QList<KavroScript> m_scripts;
    int m_loadingCount = 0;
    std::optional<QString> m_error;
    std::optional<QString> m_owner;
};

} // namespace kavro
