#pragma once

// The panel that connects a Sony camera by USB or over Wi-Fi and disconnects
// it again. It owns no camera logic: each action is one call of the camera
// service's Sony session or USB discovery, whose outcome comes back through
// their published state. What the view adds is the layout, the enable rules,
// the completion of a typed description address and one flag of its own,
// `resolving`, true while "Connect Sony" runs, so a second press cannot start
// a second sequence. Main thread only.
//
// Camera and device names come from outside: the rows show them as plain
// text on one line, cut with an ellipsis, the whole name in the tooltip and
// the accessible name, so a long or markup-like name never widens the view.

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <memory>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace kavro {

class KavroCameraService;
class KavroDisclosure;
class UsbPtpDevice;
struct SonyDiscoveredCamera;

class KavroSonyConnectionView final : public QWidget {
    Q_OBJECT
public:
    // The widest a row's name is drawn before it is cut.
    static constexpr int rowNameWidth = 240;

    // `camera` must outlive the view.
    explicit KavroSonyConnectionView(KavroCameraService& camera, QWidget* parent = nullptr);
    ~KavroSonyConnectionView() override;

    QString address() const;
    bool isResolving() const { return m_resolving; }

    // The actions, as the controls start them.
    void findUSBCamera();
    void connectTypedAddress();
    void discoverNetworkCameras();
    void disconnectCamera();
    void connectUSBDevice(const std::shared_ptr<UsbPtpDevice>& device);
    void connectDiscoveredCamera(const SonyDiscoveredCamera& camera);

    // The parts, for the screens' tests.
    QWidget* connectedFace() const { return m_connected; }
    QWidget* connectFace() const { return m_connect; }
    QPushButton* disconnectButton() const { return m_disconnect; }
    QPushButton* findUSBButton() const { return m_findUSB; }
    QLabel* usbStatusLabel() const { return m_usbStatus; }
    QList<QPushButton*> usbRows() const { return m_usbRows; }
    KavroDisclosure* wifiGroup() const { return m_wifi; }
    QLineEdit* addressField() const { return m_address; }
    QPushButton* connectButton() const { return m_connectButton; }
    QPushButton* discoverButton() const { return m_discover; }
    QList<QPushButton*> cameraRows() const { return m_cameraRows; }
    QProgressBar* progressIndicator() const { return m_progress; }
    QLabel* errorLabel() const { return m_error; }

private:
    void refresh();
    void setResolving(bool resolving);
    QPushButton* rowButton(const QString& name, const QString& objectName);

    KavroCameraService& m_camera;
    bool m_resolving = false;

    QStackedWidget* m_block = nullptr;
    QWidget* m_connected = nullptr;
    QPushButton* m_disconnect = nullptr;
    QWidget* m_connect = nullptr;
    QPushButton* m_findUSB = nullptr;
    QLabel* m_usbStatus = nullptr;
    QVBoxLayout* m_usbColumn = nullptr;
    QList<QPushButton*> m_usbRows;
    QList<std::shared_ptr<UsbPtpDevice>> m_usbShown;
    KavroDisclosure* m_wifi = nullptr;
    QLineEdit* m_address = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_discover = nullptr;
    QVBoxLayout* m_cameraColumn = nullptr;
    QList<QPushButton*> m_cameraRows;
    QList<QPair<QString, QString>> m_camerasShown;
    QProgressBar* m_progress = nullptr;
    QLabel* m_error = nullptr;
};

} // namespace kavro
