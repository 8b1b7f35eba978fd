#pragma once

#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// Which frame of the H.264 preview encoder is in flight: at most one.
struct KavroH264PreviewAdmission {
    struct Ticket {
        QUuid streamID;
        quint64 sequence = 0;
        friend bool operator==(const Ticket&, const Ticket&) = default;
    };

    std::optional<Ticket> pending;

    bool admit(const Ticket& ticket)
    {
        if (pending)
            return false;
        pending = ticket;
        return true;
    }

    bool complete(const Ticket& ticket)
    {
        if (!pending || !(*pending == ticket))
            return false;
        pending.reset();
        return true;
    }
};

} // namespace kavro
