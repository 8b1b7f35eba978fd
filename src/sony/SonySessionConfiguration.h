#pragma once

#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

// The Sony session's fixed parameters, copied into each transport. The
// defaults are the values the session runs with; tests shorten the times.
struct SonySessionConfiguration {
    quint16 ptpPort = 15740;
    double commandTimeout = 8.0;
    double pairingTimeout = 90.0;
    double stateConfirmationTimeout = 12.0;
    double pollInterval = 1.0;
    qint64 maximumPacketBytes = 8'388'608;
    qint64 maximumDatasetBytes = 16'777'216;
    std::optional<qint64> originalPieceBytes;
    bool discoveryEnabled = true;
};

} // namespace kavro
