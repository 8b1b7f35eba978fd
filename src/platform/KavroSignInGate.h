#pragma once

#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// Admits one sign-in operation at a time. The account client holds one for
// its sign-in attempts and the web authentication another for its browser
// flows. An operation that ended (or was replaced) can never clear the gate of
// a later one, because every operation only clears its own identifier.
//
// The gate's own operations never look at `deadline`; the holder compares it
// with its clock.
struct KavroSignInGate {
    // The operation currently admitted; none when idle.
    std::optional<QUuid> operationID;
    // The end of the admitted operation, seconds since 1970; 0 when idle.
    double deadline = 0;

    bool admits(const QUuid& operation) const { return operationID && *operationID == operation; }
    // Empties the gate when it admits `operation`; otherwise changes nothing.
    void clear(const QUuid& operation)
    {
        if (!admits(operation))
            return;
        operationID.reset();
        deadline = 0;
    }
    // `clear`, answering whether the gate admitted `operation`: true exactly
    // once per operation.
    bool finish(const QUuid& operation)
    {
        if (!admits(operation))
            return false;
        clear(operation);
        return true;
    }
};

} // namespace kavro
