#pragma once

// What the controller side's tests share: a router that has selected a
// camera with the account signed in, and requests followed to their end.

#include "base/Json.h"
#include "router/tests/RouterTestSupport.h"

#include <QtCore/QFileInfo>
#include <QtCore/QMap>

#include <exception>

namespace kavro::testing {

class ControllerFixture : public RouterFixture {
protected:
    static inline const QString kAccount = QStringLiteral("9F0E1D2C-3B4A-4596-8877-665544332211");
    static inline const QString kOtherAccount = QStringLiteral("1F0E1D2C-3B4A-4596-8877-665544332211");
    static inline const QString kCamera = QStringLiteral("camera-device");
    static inline const QUuid kProject = QUuid::fromString(QStringLiteral("C0FFEE00-1234-4ABC-8DEF-0123456789AB"));
    static inline const QUuid kCapture = QUuid::fromString(QStringLiteral("8B1E4F2A-0C3D-4E5F-9A1B-2C3D4E5F6A7B"));

    // Signed in as the controller, activated, the camera selected.
    void selectCamera(bool wired)
    {
        signIn(kAccount);
        runTask(router->activate());
        access().select(kCamera, kProject, wired);
    }

    std::shared_ptr<RequestOutcome> sendCamera(VrelV2PeerMessage::Kind kind, std::optional<QUuid> capture = {},
                                               KavroCameraRouter::RequestConfiguration configure = {},
                                               double timeout = KavroCameraRouter::kCameraPreviewTimeout)
    {
        auto outcome = std::make_shared<RequestOutcome>();
        trackRequest(router->sendCameraRequest(kind, capture, std::move(configure), timeout), outcome);
        return outcome;
    }

    // Answers every USB request with "ok" and the camera state `state` sets.
    void answerEveryWiredRequest(std::function<void(VrelV2PeerMessage&)> state = {})
    {
        wire.respond = [state](const VrelV2PeerMessage& request) -> std::optional<VrelV2PeerMessage> {
            VrelV2PeerMessage reply = okReply(request);
            if (state)
                state(reply);
            return reply;
        };
    }

    // The scripted camera behind the USB route: each kind answered "ok"
    // with the state its step adds, or as its step says (nothing: left open;
    // a throw: the route's failure).
    using CameraStep = std::function<std::optional<VrelV2PeerMessage>(const VrelV2PeerMessage& request,
                                                                      VrelV2PeerMessage reply)>;
    QMap<VrelV2PeerMessage::Kind, CameraStep> camera;
    void scriptCamera()
    {
        wire.respond = [this](const VrelV2PeerMessage& request) -> std::optional<VrelV2PeerMessage> {
            VrelV2PeerMessage reply = okReply(request);
            const auto step = camera.constFind(request.kind);
            if (step == camera.cend())
                return reply;
            return (*step)(request, std::move(reply));
        };
    }

    // The controller's record of the capture in flight, when there is one.
    std::optional<QMap<QString, QString>> captureRecord() const
    {
        const QString path = folder() + QStringLiteral("/remote-capture.json");
        if (!QFileInfo::exists(path))
            return std::nullopt;
        return JsonReader::decode<QMap<QString, QString>>(readBytes(path));
    }

    // What an operation threw, or nothing.
    static std::exception_ptr failureOf(QCoro::Task<void> task)
    {
        try {
            runTask(std::move(task));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    template <typename E>
    static std::optional<E> thrown(const std::exception_ptr& failure)
    {
        try {
            if (failure)
                std::rethrow_exception(failure);
        } catch (const E& error) {
            return error;
        } catch (...) {
        }
        return std::nullopt;
    }

    // The USB requests sent so far.
    QList<VrelV2PeerMessage> wiredMessages() const
    {
        QList<VrelV2PeerMessage> messages;
        for (const FakeRouterWiredLink::SentRequest& request : wire.requests)
            messages.append(request.message);
        return messages;
    }
};

} // namespace kavro::testing
