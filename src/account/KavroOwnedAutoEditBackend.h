#pragma once

#include "base/Error.h"
#include "model/PhoneAutoEditBackend.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

namespace kavro {

class VrelV2Account;

// The account no longer is the one whose project an auto-edit run edits. Its
// sentence is the export destination store's "account changed" text, which the
// editor shows for the same situation.
class AutoEditAccountChangedError : public Error {
public:
    AutoEditAccountChangedError();
};

// The auto edit's backend for one run: requests go out, and their replies
// come back, only while the account that owns the edited project is signed in.
// A value: copies are independent and cheap.
class KavroOwnedAutoEditBackend final : public PhoneAutoEditBackend {
public:
    KavroOwnedAutoEditBackend(VrelV2Account& account, QString owner);

    const QString& owner() const { return m_owner; }

    // An authorized POST through the account client (reply limit 4,000,000
    // bytes). Throws AutoEditAccountChangedError, without sending anything,
    // when no session or another account's is present, and discards the reply
    // the same way when the account changed while the request ran; the account
    // client's failures pass through unchanged.
    QCoro::Task<QByteArray> performAutoEditRequestData(QString path, QByteArray jsonBody, double timeout) override;

private:
    bool ownerSignedIn() const;

    QPointer<VrelV2Account> m_account;
    QString m_owner;
};

} // namespace kavro
