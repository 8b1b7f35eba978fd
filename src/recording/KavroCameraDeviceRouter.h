#pragma once

// What the camera device screen uses of the camera router: its activation
// (the per-account reload, the hooks of the camera side, the camera service
// refreshed and the USB link started), its error line, and the router as the
// settings panel sees it. The application hands the screen the adapter over
// the one router; tests hand it a fake.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace kavro {

class KavroCameraRouter;
class KavroCameraRouterSettingsAdapter;
class KavroCameraSettingsRouter;

class KavroCameraDeviceRouter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // May run any number of times.
    virtual QCoro::Task<void> activate() = 0;
    virtual std::optional<QString> error() const = 0;
    // Publishes a failure in the router's error line.
    virtual void setError(const QString& error) = 0;
    virtual KavroCameraSettingsRouter& settingsRouter() = 0;

signals:
    // After any change of what it reports.
    void changed();
};

// The router must outlive the adapter.
class KavroCameraRouterDeviceAdapter final : public KavroCameraDeviceRouter {
    Q_OBJECT
public:
    explicit KavroCameraRouterDeviceAdapter(KavroCameraRouter& router, QObject* parent = nullptr);
    ~KavroCameraRouterDeviceAdapter() override;

    QCoro::Task<void> activate() override;
    std::optional<QString> error() const override;
    void setError(const QString& error) override;
    KavroCameraSettingsRouter& settingsRouter() override;

private:
    KavroCameraRouter& m_router;
    KavroCameraRouterSettingsAdapter* m_settings;
};

} // namespace kavro
