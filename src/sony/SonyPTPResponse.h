#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>

namespace kavro {

// The outcome of one PTP transaction: the camera's response code exactly as
// sent (an error code is still a successful transaction), the transaction's
// ID, 0 to 5 parameters and the bytes of the camera's data phase.
struct SonyPTPResponse {
    quint16 code = 0;
    quint32 transaction = 0;
    QList<quint32> parameters;
    QByteArray data;

    bool operator==(const SonyPTPResponse&) const = default;
};

// One camera event with 0 to 3 parameters.
struct SonyPTPEvent {
    quint16 code = 0;
    quint32 transaction = 0;
    QList<quint32> parameters;

    bool operator==(const SonyPTPEvent&) const = default;
};

} // namespace kavro
