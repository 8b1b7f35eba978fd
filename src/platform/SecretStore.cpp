/*
 * Gives SecretStoreError its fixed sentence and domain, builds write as an update-then-add over
 * the four store operations, and keeps an in-memory store for tests. That store runs every
 * operation under one mutex and can be made to throw on demand.
 */
#include "platform/SecretStore.h"

#include <QtCore/QMutexLocker>

namespace kavro {

namespace {
QString sentence(SecretStoreError::Kind kind)
{
    // A kind without its own sentence, including any out-of-range value, falls through to the
    // generic one after the switch.
    switch (kind) {
    case SecretStoreError::Kind::notFound:
        return QStringLiteral("The item was not found in the secret store.");
    case SecretStoreError::Kind::duplicateItem:
        return QStringLiteral("The item already exists in the secret store.");
    case SecretStoreError::Kind::failure:
        break;
    }
    return QStringLiteral("The secret store could not be used.");
}
} // namespace

// The message comes from the kind alone; status and underlying text are kept apart for
// diagnostics.
SecretStoreError::SecretStoreError(Kind kind, int status, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.SecretStore"), std::move(underlying))
    , m_kind(kind)
    , m_status(status)
{
}

void SecretStore::write(const QString& service, const QString& account, const QByteArray& secret)
{
    // Tries update first, so an existing item costs one call and only a missing one goes on to
    // add.
    if (update(service, account, secret))
        return;
    try {
        add(service, account, secret);
    } catch (const SecretStoreError& error) {
        // Someone created the item between the two calls: replace its bytes.
        if (error.kind() != SecretStoreError::Kind::duplicateItem)
            throw;
        // If the retried update finds no item either, the original duplicateItem error is
        // rethrown.
        if (!update(service, account, secret))
            throw;
    }
}

// --- in memory ---------------------------------------------------------------

void InMemorySecretStore::throwIfFailing() const
{
    // Called after each operation takes the lock, so a failure set from another thread applies
    // from the next operation on.
    if (m_failure)
        throw SecretStoreError(SecretStoreError::Kind::failure, *m_failure, QStringLiteral("injected failure"));
}

std::optional<QByteArray> InMemorySecretStore::read(const QString& service, const QString& account)
{
    QMutexLocker lock(&m_mutex);
    throwIfFailing();
    const auto it = m_items.constFind({service, account});
    if (it == m_items.cend())
        return std::nullopt;
    return *it;
}

void InMemorySecretStore::add(const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker lock(&m_mutex);
    throwIfFailing();
    if (m_items.contains({service, account}))
        throw SecretStoreError(SecretStoreError::Kind::duplicateItem, 0);
    m_items.insert({service, account}, secret);
}

bool InMemorySecretStore::update(const QString& service, const QString& account, const QByteArray& secret)
{
    QMutexLocker lock(&m_mutex);
    throwIfFailing();
    const auto it = m_items.find({service, account});
    if (it == m_items.end())
        return false;
    *it = secret;
    return true;
}

bool InMemorySecretStore::remove(const QString& service, const QString& account)
{
    QMutexLocker lock(&m_mutex);
    throwIfFailing();
    // Qt's remove returns how many entries went, so a missing item gives false.
    return m_items.remove({service, account}) > 0;
}

void InMemorySecretStore::setFailure(std::optional<int> status)
{
    QMutexLocker lock(&m_mutex);
    m_failure = status;
}

int InMemorySecretStore::itemCount() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_items.size());
}

} // namespace kavro
