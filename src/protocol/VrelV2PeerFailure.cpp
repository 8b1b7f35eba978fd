/*
 * Builds the error for a failed request to another device, with its user-facing sentence fixed by
 * the failure kind. Only a rejection carries text of its own.
 */
#include "protocol/VrelV2PeerFailure.h"

namespace kavro {

// Keeping text only for rejected means that two failures of any other kind compare equal, whatever
// text was passed in.
VrelV2PeerFailure::VrelV2PeerFailure(Kind kind, const QString& text)
    : Error(describe(kind, text))
    , m_kind(kind)
    , m_text(kind == Kind::rejected ? text : QString())
{
}

QString VrelV2PeerFailure::defaultRejectionText()
{
    return QStringLiteral("The remote device rejected this action.");
}

QString VrelV2PeerFailure::describe(Kind kind, const QString& text)
{
    switch (kind) {
    case Kind::rejected:
        // A rejection shows the peer's text verbatim. An empty text gives an empty message.
        return text;
    case Kind::unverifiedPeer:
        return QStringLiteral("Connect a same-account verified Kavro Vrel device with session support.");
    case Kind::oversized:
        return QStringLiteral("This device message is larger than the supported connection limit.");
    case Kind::timeout:
        return QStringLiteral("The remote device did not acknowledge in time. Its capture state is uncertain; recover before retrying.");
    case Kind::disconnected:
        return QStringLiteral("The verified device disconnected. Originals and session progress are retained.");
    case Kind::identity:
        return QStringLiteral("The remote response did not match this capture\u2019s identity.");
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

} // namespace kavro
