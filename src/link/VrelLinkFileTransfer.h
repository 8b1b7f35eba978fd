#pragma once

#include "link/VrelLinkFileError.h"
#include "link/VrelLinkFileReceiver.h"
#include "link/VrelLinkFileSource.h"

#include "base/SerialQueue.h"

#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kavro {

// The one original-file transfer an engine runs, at either end. Lives on the
// main thread; the file source or receiver does its file work on workers and
// shares only the cancellation flag. It is current while the engine's
// transfer field holds this very object.
struct VrelLinkFileTransfer {
    QString id;
    QUuid sessionToken;
    QString peerID;
    QString peerName;
    bool sending = false;
    std::shared_ptr<VrelLinkFileCancellation> cancellation = std::make_shared<VrelLinkFileCancellation>();
    QString fileName;
    qint64 totalBytes = 0;
    qint64 bytes = 0;
    QString digest;
    QString phase;
    double started = 0;
    double lastActivity = 0;
    double lastKeepAlive = 0;
    std::shared_ptr<VrelLinkFileSource> source;
    // The sender's next block, read on a worker while the current one is
    // being written (one read and one write in flight, never more).
    std::optional<QCoro::Task<QByteArray>> readAhead;
    std::shared_ptr<VrelLinkFileReceiver> receiver;
    // Receiving end: the receiver's writes, in arrival order, one at a time;
    // and the bytes handed to them (ahead of `bytes`, which counts written
    // bytes, while writes wait).
    std::shared_ptr<SerialQueue> writes;
    qint64 bytesQueued = 0;
    bool accepted = false;
    bool offered = false;
    bool ended = false;
};

} // namespace kavro
