/*
 * Keeps binary secrets in the user's Secret Service through libsecret's blocking calls, with each
 * item keyed by a service and account pair. Every call builds an Attributes table that matches
 * items on both strings under one shared schema. add and update first call read to decide whether
 * the item exists, then both use store, which writes to the default collection and replaces any
 * item with the same attributes. Each GError from libsecret becomes a SecretStoreError of kind
 * failure that carries the GError's code and message.
 */
#include "platform/LibsecretStore.h"

// glib's headers use "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <cstring>

namespace kavro {

namespace {

const SecretSchema* schema()
{
    // Built once, on first use. The memset nulls every unused attribute slot, and libsecret reads
    // the attribute list up to the first entry with a null name, so only "service" and "account"
    // take part.
    static const SecretSchema instance = [] {
        SecretSchema s;
        std::memset(&s, 0, sizeof s);
        s.name = "KavroVrel";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "account";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

// The attribute table of one item. The UTF-8 copies outlive the table.
class Attributes {
public:
    // The table holds pointers into m_service and m_account rather than copies. Those members are
    // declared before m_table, so they are filled before the inserts run.
    Attributes(const QString& service, const QString& account)
        : m_service(service.toUtf8())
        , m_account(account.toUtf8())
        , m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        // The table was made without destroy functions, so it never frees its keys or values. That
        // is why string literals and the byte arrays' buffers can go in directly.
        g_hash_table_insert(m_table, const_cast<char*>("service"), m_service.data());
        g_hash_table_insert(m_table, const_cast<char*>("account"), m_account.data());
    }
    // Runs before the byte arrays are destroyed, so the table never outlives the strings it points
    // at.
    ~Attributes() { g_hash_table_unref(m_table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;

    GHashTable* table() const { return m_table; }

private:
    QByteArray m_service;
    QByteArray m_account;
    GHashTable* m_table;
};

// Takes ownership of `error` and frees it before throwing. A null error, as when store reports
// false without one, gives code -1 and a generic message.
[[noreturn]] void throwFailure(GError* error)
{
    const int code = error ? error->code : -1;
    const QString message = error ? QString::fromUtf8(error->message) : QStringLiteral("unknown Secret Service failure");
    if (error)
        g_error_free(error);
    throw SecretStoreError(SecretStoreError::Kind::failure, code, message);
}

} // namespace

std::optional<QByteArray> LibsecretStore::read(const QString& service, const QString& account)
{
    const Attributes attributes(service, account);
    GError* error = nullptr;
    // A null value with no error means that no item matches both attributes.
    SecretValue* value = secret_password_lookupv_binary_sync(schema(), attributes.table(), nullptr, &error);
    if (error)
        throwFailure(error);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The bytes are copied out before secret_value_unref, because the SecretValue owns them.
    QByteArray secret(bytes, qsizetype(length));
    secret_value_unref(value);
    return secret;
}

void LibsecretStore::store(const QString& service, const QString& account, const QByteArray& secret)
{
    const Attributes attributes(service, account);
    // This is the item's label in the keyring. For example, service "s" and account "a" give
    // "Kavro Vrel s a".
    const QByteArray label = QStringLiteral("Kavro Vrel %1 %2").arg(service, account).toUtf8();
    SecretValue* value = secret_value_new(secret.constData(), gssize(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(schema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                                                                label.constData(), value, nullptr, &error);
    secret_value_unref(value);
    // throwFailure also copes with a null error, for the case where the store reports false
    // without setting one.
    if (error || !stored)
        throwFailure(error);
}

void LibsecretStore::add(const QString& service, const QString& account, const QByteArray& secret)
{
    // The Secret Service replaces an item with the same attributes on store,
    // so the existence check is ours.
    if (read(service, account))
        throw SecretStoreError(SecretStoreError::Kind::duplicateItem, 0);
    // If read throws on a service failure, nothing is written.
    store(service, account, secret);
}

bool LibsecretStore::update(const QString& service, const QString& account, const QByteArray& secret)
{
    // When the item is absent, the call returns false and writes nothing.
    if (!read(service, account))
        return false;
    store(service, account, secret);
    return true;
}

bool LibsecretStore::remove(const QString& service, const QString& account)
{
    const Attributes attributes(service, account);
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(schema(), attributes.table(), nullptr, &error);
    if (error)
        throwFailure(error);
    // libsecret returns false when no item matched. That case is not an error, so it reaches the
    // caller as false.
    return removed != FALSE;
}

} // namespace kavro
