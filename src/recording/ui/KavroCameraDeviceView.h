#pragma once

// The screen of a computer in the Camera role: a same-account control device
// drives this computer's camera (its own or a Sony camera connected here)
// through the camera router, and the local user picks the source and the
// orientation, watches the preview and the connection state, opens the camera
// settings and, when a take is stuck, runs Stop / Recover here.
//
// The screen keeps one piece of state, whether the settings sheet is open;
// everything else is read again from the camera service, the router and the
// USB link whenever one of them publishes a change. While shown, it activates
// the router (on every show) and runs the Sony live-view loop, restarted when
// the service's source changes and stopped when the screen hides. Failures of
// its actions go into the camera service's error line. Main thread only.

#include "camera/KavroCameraService.h"
#include "model/KavroRecordingOrientation.h"
#include "style/KavroPage.h"

#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <QtWidgets/QDialog>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kavro {

class CancellationToken;
class KavroCameraDeviceRouter;
class KavroLocalCameraPanel;
class KavroRecordingOrientationPicker;
class KavroRecordingSleeper;
class KavroWiredLinkStatus;

class KavroCameraDeviceView final : public KavroPage {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds sonyRefreshInterval {300};
    static constexpr int sonyNameWidth = 240;

    static QString readyText() { return QStringLiteral("Ready for your control device."); }
    static QString noProjectText()
    {
        return QStringLiteral("This retained capture has no project identity; retain it for review.");
    }
    // The tallest preview for a screen `available` points high: three
    // quarters of it, never below 180.
    static double maximumPreviewHeight(double available);
    // The project of the take the actions act on: the pending record's, else
    // the one being prepared.
    static std::optional<QUuid> actionProjectID(const KavroCameraService& camera);

    // All three must outlive the screen. `sleeper` paces the Sony loop (a
    // timer when none).
    KavroCameraDeviceView(KavroCameraService& camera, KavroCameraDeviceRouter& router, KavroWiredLinkStatus& wire,
                          std::shared_ptr<KavroRecordingSleeper> sleeper = {}, QWidget* parent = nullptr);
    ~KavroCameraDeviceView() override;

    QString navigationTitle() const override { return QStringLiteral("Camera"); }

    bool settingsShown() const { return m_settings; }
    void setSettingsShown(bool shown);

    // The actions, as the controls run them.
    void chooseSource(KavroCameraService::Source source);
    void chooseOrientation(KavroRecordingOrientation orientation);
    void stopOrRecover();
    void chooseSonyOriginal(const SonyCameraMovie& movie);

    QScrollArea* scrollArea() const { return m_scroll; }
    QComboBox* sourcePicker() const { return m_source; }
    KavroRecordingOrientationPicker* orientationPicker() const { return m_picker; }
    KavroLocalCameraPanel* cameraPanel() const { return m_panel; }
    QLabel* stateLabel() const { return m_state; }
    QLabel* linkLabel() const { return m_link; }
    QPushButton* settingsButton() const { return m_settingsButton; }
    QPushButton* recoveryButton() const { return m_recovery; }
    QList<QPushButton*> sonyChoiceButtons() const { return m_sonyButtons; }
    QLabel* failureLabel() const { return m_failure; }
    QDialog* settingsSheet() const { return m_sheet; }
    double currentMaximumPreviewHeight() const { return m_previewHeight; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refreshSonyChoices();
    void refreshPreviewHeight();
    void startSonyLoop();
    void stopSonyLoop();
    void openSheet();
    // Runs `task`; its failure's sentence goes to the camera service's error.
    void run(QCoro::Task<void> task);
    static QCoro::Task<void> sonyLoop(QPointer<KavroCameraService> camera, CancellationToken token,
                                      std::weak_ptr<KavroRecordingSleeper> sleeper);

    KavroCameraService& m_camera;
    KavroCameraDeviceRouter& m_router;
    KavroWiredLinkStatus& m_wire;
    std::shared_ptr<KavroRecordingSleeper> m_sleeper;

    bool m_settings = false;
    bool m_onScreen = false;
    std::unique_ptr<CancellationToken> m_sonyLoop;
    std::optional<KavroCameraService::Source> m_sonyLoopSource;
    double m_previewHeight = 180;
    QList<SonyCameraMovie> m_sonyShown;

    QScrollArea* m_scroll = nullptr;
    QComboBox* m_source = nullptr;
    KavroRecordingOrientationPicker* m_picker = nullptr;
    KavroLocalCameraPanel* m_panel = nullptr;
    QLabel* m_state = nullptr;
    QLabel* m_link = nullptr;
    QPushButton* m_settingsButton = nullptr;
    QPushButton* m_recovery = nullptr;
    QWidget* m_sonyChoices = nullptr;
    QVBoxLayout* m_sonyColumn = nullptr;
    QList<QPushButton*> m_sonyButtons;
    QLabel* m_failure = nullptr;
    QPointer<QDialog> m_sheet;
};

} // namespace kavro
