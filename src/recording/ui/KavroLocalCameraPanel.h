#pragma once

// The panel of a camera this computer drives, whose whole content follows
// the camera service's source:
// - this computer's camera: its framed live preview (the proportions of the
//   selected format, else 16/9 or 9/16), the "System camera / webcam" picker,
//   its status and "Refresh camera";
// - the Sony camera: its live-view still, the connection view when asked
//   for, its status and the bar of a running original transfer.
// The picker and the refresh button report nothing themselves: the capture
// controller and the service publish their own status and errors. Main
// thread only.

#include <QtCore/QByteArray>
#include <QtWidgets/QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kavro {

class KavroCameraImage;
class KavroCameraPreviewFrame;
class KavroCameraService;
class KavroMacPreview;
class KavroSonyConnectionView;

class KavroLocalCameraPanel final : public QWidget {
    Q_OBJECT
public:
    // `camera` must outlive the panel.
    KavroLocalCameraPanel(bool showConnection, double maximumPreviewHeight, KavroCameraService& camera,
                          QWidget* parent = nullptr);
    ~KavroLocalCameraPanel() override;

    static QString noCameraText()
    {
        return QStringLiteral("No camera found on this computer. Connect a webcam, or choose a Sony camera.");
    }
    // The status line of the camera the service drives now: the Sony's, or
    // this computer's camera's (saying so when the system has none).
    static QString statusText(const KavroCameraService& camera);

    void setMaximumPreviewHeight(double maximumPreviewHeight);

    // The parts of the face shown now (null when the other face shows).
    KavroCameraPreviewFrame* previewFrame() const { return m_frame; }
    KavroMacPreview* macPreview() const { return m_macPreview; }
    QComboBox* devicePicker() const { return m_devices; }
    QPushButton* refreshButton() const { return m_refresh; }
    KavroCameraImage* sonyImage() const { return m_sonyImage; }
    KavroSonyConnectionView* connectionView() const { return m_connection; }
    QProgressBar* transferBar() const { return m_transfer; }
    QLabel* statusLabel() const { return m_status; }

private:
    void rebuild();
    void refresh();
    void refreshDevices();

    const bool m_showConnection;
    double m_maximumPreviewHeight;
    KavroCameraService& m_camera;
    std::optional<int> m_source; // the face built, by the service's source

    QWidget* m_face = nullptr;
    KavroCameraPreviewFrame* m_frame = nullptr;
    KavroMacPreview* m_macPreview = nullptr;
    QComboBox* m_devices = nullptr;
    QPushButton* m_refresh = nullptr;
    KavroCameraImage* m_sonyImage = nullptr;
    std::optional<QByteArray> m_sonyShown;
    KavroSonyConnectionView* m_connection = nullptr;
    QProgressBar* m_transfer = nullptr;
    QLabel* m_status = nullptr;
};

} // namespace kavro
