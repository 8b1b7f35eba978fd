#pragma once

#include "base/Error.h"

#include <QtCore/QString>

namespace kavro {

// The failure of a request to another device, with its user-facing sentence.
class VrelV2PeerFailure : public Error {
public:
    enum class Kind { rejected, unverifiedPeer, oversized, timeout, disconnected, identity };

    static VrelV2PeerFailure rejected(const QString& text) { return VrelV2PeerFailure(Kind::rejected, text); }
    static VrelV2PeerFailure unverifiedPeer() { return VrelV2PeerFailure(Kind::unverifiedPeer); }
    static VrelV2PeerFailure oversized() { return VrelV2PeerFailure(Kind::oversized); }
    static VrelV2PeerFailure timeout() { return VrelV2PeerFailure(Kind::timeout); }
    static VrelV2PeerFailure disconnected() { return VrelV2PeerFailure(Kind::disconnected); }
    static VrelV2PeerFailure identity() { return VrelV2PeerFailure(Kind::identity); }

    // The text a rejection carries when the reply names no detail.
    static QString defaultRejectionText();

    Kind kind() const noexcept { return m_kind; }
    // The rejection's own text; empty for the other cases.
    const QString& rejectionText() const noexcept { return m_text; }
    QString errorDescription() const { return message(); }

    bool operator==(const VrelV2PeerFailure& other) const
    {
        return m_kind == other.m_kind && m_text == other.m_text;
    }

private:
    explicit VrelV2PeerFailure(Kind kind, const QString& text = {});
    static QString describe(Kind kind, const QString& text);

    Kind m_kind;
    QString m_text;
};

} // namespace kavro
