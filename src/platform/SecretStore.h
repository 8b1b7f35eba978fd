#pragma once

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace kavro {

// A secret store failed. `notFound` and `duplicateItem` describe the item;
// `failure` is the store itself failing (service unreachable, locked, refused).
// `status()` is the store's own code for diagnostics; neither it nor the
// underlying message ever contains secret bytes.
class SecretStoreError : public Error {
public:
    enum class Kind { notFound, duplicateItem, failure };

    SecretStoreError(Kind kind, int status, QString underlying = {});

    Kind kind() const noexcept { return m_kind; }
    int status() const noexcept { return m_status; }

private:
    Kind m_kind;
    int m_status;
};

// Generic-password items of the user's secret store, each found by a service
// name and an account name and holding a few bytes.
//
// The operations are synchronous. They are short local round trips, and the
// account flows that use them treat each one as a single step between their
// awaits; moving them to a worker would add suspension points that those flows
// do not expect. Implementations may be called from any thread.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The item's bytes, or nothing when there is no such item. Throws
    // SecretStoreError (kind failure) when the store cannot answer.
    virtual std::optional<QByteArray> read(const QString& service, const QString& account) = 0;
    // Creates the item. Throws duplicateItem when it exists, failure otherwise.
    virtual void add(const QString& service, const QString& account, const QByteArray& secret) = 0;
    // Replaces the bytes of an existing item; false when there is no such item.
    // Throws failure.
    virtual bool update(const QString& service, const QString& account, const QByteArray& secret) = 0;
    // Deletes the item; false when there was none. Throws failure.
    virtual bool remove(const QString& service, const QString& account) = 0;

    // Updates the item, or adds it when it does not exist.
    void write(const QString& service, const QString& account, const QByteArray& secret);
};

// Items kept in this process's memory, for tests. `setFailure` makes every
// following operation throw a failure with the given status, until cleared.
class InMemorySecretStore final : public SecretStore {
public:
    std::optional<QByteArray> read(const QString& service, const QString& account) override;
    void add(const QString& service, const QString& account, const QByteArray& secret) override;
    bool update(const QString& service, const QString& account, const QByteArray& secret) override;
    bool remove(const QString& service, const QString& account) override;

    void setFailure(std::optional<int> status);
    int itemCount() const;

private:
    void throwIfFailing() const;

    mutable QMutex m_mutex;
    QHash<std::pair<QString, QString>, QByteArray> m_items;
    std::optional<int> m_failure;
};

} // namespace kavro
