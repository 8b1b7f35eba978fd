#pragma once

#include "account/VrelV2Account.h"
#include "app/KavroShellServices.h"

namespace kavro {

// The account client as the shell sees it.
class KavroShellAccountAdapter : public KavroShellAccount {
    Q_OBJECT
public:
    explicit KavroShellAccountAdapter(VrelV2Account& account, QObject* parent = nullptr);
    std::optional<QString> sessionAccountID() const override;
    VrelV2Account& account() const { return m_account; }

private:
    VrelV2Account& m_account;
};

} // namespace kavro
