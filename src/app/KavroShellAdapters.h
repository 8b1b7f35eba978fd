#pragma once

#include "account/VrelV2Account.h"
#include "app/KavroShellServices.h"
#include "projects/KavroCaptureProjectSource.h"

namespace kavro {

// The account client as the shell sees it.
class KavroShellAccountAdapter : public KavroShellAccount {
    Q_OBJECT
public:
    explicit KavroShellAccountAdapter(VrelV2Account& account, QObject* parent = nullptr);
    std::optional<QString> sessionAccountID() const override;
    VrelV2Account& account() const { return m_account; }

private:
    VrelV2Account& m_account;
};

// The camera service's current capture project, for the import control.
class KavroCameraServiceProjectSource : public KavroCaptureProjectSource {
    Q_OBJECT
public:
    explicit KavroCameraServiceProjectSource(KavroShellCameraService& camera, QObject* parent = nullptr);
    std::optional<QUuid> captureProjectID() const override;

private:
    KavroShellCameraService& m_camera;
};

// The camera router's remote capture project, for the import control.
class KavroCameraRouterProjectSource : public KavroCaptureProjectSource {
    Q_OBJECT
public:
    explicit KavroCameraRouterProjectSource(KavroShellCameraRouter& router, QObject* parent = nullptr);
    std::optional<QUuid> captureProjectID() const override { return m_router.remoteCaptureProjectID(); }

private:
    KavroShellCameraRouter& m_router;
};

} // namespace kavro
