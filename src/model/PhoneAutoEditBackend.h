#pragma once

#include "base/Json.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <utility>

namespace kavro {

// How the auto edit reaches the account service: a JSON request to a path of
// the service, answered by a JSON reply. Declared here, below both the auto
// edit and the account client, so that the account side implements it and the
// auto edit uses it without depending on the account library.
class PhoneAutoEditBackend {
public:
    virtual ~PhoneAutoEditBackend() = default;

    // Sends `request` to `path` and decodes the reply as `Reply`. Throws the
    // backend's failures and DecodingError.
    template <typename Reply, typename Request>
    QCoro::Task<Reply> performAutoEditRequest(QString path, Request request, double timeout)
    {
        QByteArray body = JsonWriter::encode(request);
        // Named: g++ 12 mishandles temporaries inside a co_await expression.
        QCoro::Task<QByteArray> pending = performAutoEditRequestData(std::move(path), std::move(body), timeout);
        const QByteArray reply = co_await std::move(pending);
        co_return JsonReader::decode<Reply>(reply);
    }

    // The same with the JSON bytes of the request and of the reply.
    virtual QCoro::Task<QByteArray> performAutoEditRequestData(QString path, QByteArray jsonBody,
                                                              double timeout) = 0;
};

} // namespace kavro
