#pragma once

// What the recording preview reads of a remote camera: the camera router's
// frame store of decoded H.264 pictures and its latest JPEG picture. The
// application hands the preview the adapter over the one router; tests hand
// it a fake.

#include <QtCore/QByteArray>
#include <QtCore/QObject>

#include <memory>
#include <optional>

namespace kavro {

class KavroCameraPreviewFrames;
class KavroCameraRouter;

class KavroRemotePreviewSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The store the decoder publishes into; may change with the router's state.
    virtual std::shared_ptr<KavroCameraPreviewFrames> previewFrames() const = 0;
    virtual std::optional<QByteArray> remotePreview() const = 0;

signals:
    // After any change of what it reports (not for each picture of the store).
    void changed();
};

// The camera router as the preview sees it. The router must outlive the adapter.
class KavroCameraRouterPreviewAdapter final : public KavroRemotePreviewSource {
    Q_OBJECT
public:
    explicit KavroCameraRouterPreviewAdapter(KavroCameraRouter& router, QObject* parent = nullptr);

    std::shared_ptr<KavroCameraPreviewFrames> previewFrames() const override;
    std::optional<QByteArray> remotePreview() const override;

private:
    KavroCameraRouter& m_router;
};

} // namespace kavro
