#pragma once

#include "base/Error.h"

#include <QtCore/QString>

namespace kavro {

// The failure of a recording-camera operation. Both cases carry one complete
// user-facing sentence, which is the description. `notDispatched` is kept for
// a REC that certainly never reached a camera; everything else is `message`.
class KavroCameraError : public Error {
public:
    enum class Kind { message, notDispatched };

    static KavroCameraError message(QString text) { return KavroCameraError(Kind::message, std::move(text)); }
    static KavroCameraError notDispatched(QString text)
    {
        return KavroCameraError(Kind::notDispatched, std::move(text));
    }
    using Error::message;

    Kind kind() const noexcept { return m_kind; }

private:
    KavroCameraError(Kind kind, QString text)
        : Error(std::move(text), QStringLiteral("KavroVrel.Camera"))
        , m_kind(kind)
    {
    }
    Kind m_kind;
};

} // namespace kavro
