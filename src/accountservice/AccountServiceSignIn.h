#pragma once

#include <QtCore/QString>

#include <optional>
#include <string>

namespace kavro::accountservice {

// The statements the service rebuilds from a sign-in request's fields to
// check its signature: the exact bytes the device signed
// (KavroBrowserSignIn::startStatement and proofStatement on its side).
std::string startStatementText(const QString& challengeID, const QString& deviceName, const QString& nonce,
                               const QString& publicKey);
// `action` is "claim" or "cancel"; `returnNonce` is the claim's only.
std::string proofStatementText(const char* action, const QString& attemptID, qint64 issuedAt, const QString& pollNonce,
                               const QString& requestNonce, const std::optional<QString>& returnNonce);

} // namespace kavro::accountservice
