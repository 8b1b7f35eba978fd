#pragma once

// What the camera settings panel reads and does on a remote camera: the
// camera router's mirror of that camera (orientation, source, controls,
// formats, Sony settings), its capture in flight and error line, and the four
// changes the panel starts. The application hands the panel the adapter over
// the one router; tests hand it a fake.

#include "model/KavroRecordingOrientation.h"
#include "protocol/KavroSonySettingSnapshot.h"
#include "protocol/VrelV2CameraCapabilities.h"
#include "protocol/VrelV2CaptureControlCommand.h"
#include "protocol/VrelV2CaptureControls.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class KavroCameraRouter;

class KavroCameraSettingsRouter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual std::optional<KavroRecordingOrientation> remoteOrientation() const = 0;
    // "local" until the remote camera reports otherwise, "sony" for a Sony camera.
    virtual QString remoteSource() const = 0;
    virtual QList<KavroRecordingOrientation> supportedRemoteOrientations() const = 0;
    virtual std::optional<VrelV2CaptureControls> remoteControls() const = 0;
    virtual std::optional<VrelV2CameraCapabilities> remoteCapabilities() const = 0;
    virtual QList<KavroSonySettingSnapshot> remoteSonySettings() const = 0;
    virtual std::optional<QUuid> remoteCaptureID() const = 0;
    virtual std::optional<QString> error() const = 0;
    // Publishes a failure in the router's error line.
    virtual void setError(const QString& error) = 0;

    // Fail with the refusal's sentence.
    virtual QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation orientation) = 0;
    virtual QCoro::Task<void> setRemoteFormat(QString formatID) = 0;
    // Never fail: the router publishes their failures in its error line.
    virtual QCoro::Task<void> applyRemoteControls(VrelV2CaptureControlCommand command) = 0;
    virtual QCoro::Task<void> sendRemoteControl(quint16 code, QByteArray value) = 0;

signals:
    // After any change of what it reports.
    void changed();
};

// The camera router as the settings panel sees it. The router must outlive
// the adapter.
class KavroCameraRouterSettingsAdapter final : public KavroCameraSettingsRouter {
    Q_OBJECT
public:
    explicit KavroCameraRouterSettingsAdapter(KavroCameraRouter& router, QObject* parent = nullptr);

    std::optional<KavroRecordingOrientation> remoteOrientation() const override;
    QString remoteSource() const override;
    QList<KavroRecordingOrientation> supportedRemoteOrientations() const override;
    std::optional<VrelV2CaptureControls> remoteControls() const override;
    std::optional<VrelV2CameraCapabilities> remoteCapabilities() const override;
    QList<KavroSonySettingSnapshot> remoteSonySettings() const override;
    std::optional<QUuid> remoteCaptureID() const override;
    std::optional<QString> error() const override;
    void setError(const QString& error) override;
    QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation orientation) override;
    QCoro::Task<void> setRemoteFormat(QString formatID) override;
    QCoro::Task<void> applyRemoteControls(VrelV2CaptureControlCommand command) override;
    QCoro::Task<void> sendRemoteControl(quint16 code, QByteArray value) override;

private:
    KavroCameraRouter& m_router;
};

} // namespace kavro
