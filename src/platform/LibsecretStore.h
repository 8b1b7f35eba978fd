#pragma once

#include "platform/SecretStore.h"

namespace kavro {

// The user's Secret Service (gnome-keyring, KWallet's bridge …) through
// libsecret. Items use the schema "KavroVrel" with the string attributes
// "service" and "account" and are stored in the default collection as binary
// values ("application/octet-stream").
//
// The Secret Service has no "readable after first unlock, this device only"
// class: an item is readable whenever its collection is unlocked (the login
// collection is unlocked with the user's session), and the collection is a
// file on this machine that nothing synchronises elsewhere.
//
// Calls are blocking D-Bus round trips; if the collection is locked, the
// service may show its unlock prompt and the call waits for it.
class LibsecretStore final : public SecretStore {
public:
    std::optional<QByteArray> read(const QString& service, const QString& account) override;
    void add(const QString& service, const QString& account, const QByteArray& secret) override;
    bool update(const QString& service, const QString& account, const QByteArray& secret) override;
    bool remove(const QString& service, const QString& account) override;

private:
    void store(const QString& service, const QString& account, const QByteArray& secret);
};

} // namespace kavro
