/*
 * Shows one of two faces for the camera service's current source: the system camera's framed
 * preview, device picker, status and refresh button, or the Sony still, optional connection view,
 * status and transfer bar. Every `changed` notice from the service runs `refresh`, which rebuilds
 * the face only when the source differs from the one built last and otherwise updates the existing
 * widgets in place. The face widget is deleted and recreated as a whole, and every accessor
 * pointer is reset at that moment, so after a rebuild only the pointers of the current face are
 * non-null.
 */
#include "recording/ui/KavroLocalCameraPanel.h"

#include "camera/KavroCameraService.h"
#include "camera/ui/KavroCameraPreviewFrame.h"
#include "recording/KavroLocalCameraFigures.h"
#include "recording/ui/KavroCameraImage.h"
#include "recording/ui/KavroMacPreview.h"
#include "recording/ui/KavroSonyConnectionView.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>
#include <qcoro/qcorotask.h>

#include <cmath>

namespace kavro {

namespace {

using Source = KavroCameraService::Source;

// The bar counts in thousandths of the transfer.
constexpr int kTransferSteps = 1000;

// Takes a QPointer so that a service destroyed before the coroutine runs is skipped instead of
// dereferenced.
QCoro::Task<void> refreshCamera(QPointer<KavroCameraService> camera)
{
    if (!camera)
        co_return;
    QCoro::Task<void> refreshing = camera->refresh();
    co_await refreshing;
}

} // namespace

KavroLocalCameraPanel::KavroLocalCameraPanel(bool showConnection, double maximumPreviewHeight,
                                             KavroCameraService& camera, QWidget* parent)
    : QWidget(parent)
    , m_showConnection(showConnection)
    , m_maximumPreviewHeight(maximumPreviewHeight)
    , m_camera(camera)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Extra height goes below the content, never between its parts.
    layout->addStretch(1);
    // The connection comes before the first refresh so that no change between the two is missed.
    connect(&m_camera, &KavroCameraService::changed, this, &KavroLocalCameraPanel::refresh);
    // `m_source` starts empty, so this first refresh always builds a face.
    refresh();
}

KavroLocalCameraPanel::~KavroLocalCameraPanel() = default;

// The new height is kept for later rebuilds and is also applied at once to whichever preview
// exists now.
void KavroLocalCameraPanel::setMaximumPreviewHeight(double maximumPreviewHeight)
{
    m_maximumPreviewHeight = maximumPreviewHeight;
    if (m_frame)
        m_frame->setMaximumHeight(maximumPreviewHeight);
    if (m_sonyImage)
        m_sonyImage->setMaximumHeight(maximumPreviewHeight);
}

// Throws away the current face and builds the one for the service's current source; `refresh`
// calls it only when the source has changed, and fills in the values afterwards.
void KavroLocalCameraPanel::rebuild()
{
    // Deleting the face deletes every child widget with it, so the member pointers would dangle;
    // they are all cleared before the new face is made.
    delete m_face;
    m_frame = nullptr;
    m_macPreview = nullptr;
    m_devices = nullptr;
    m_refresh = nullptr;
    m_sonyImage = nullptr;
    m_connection = nullptr;
    m_transfer = nullptr;
    m_status = nullptr;

    m_face = new QWidget;
    auto* column = new QVBoxLayout(m_face);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    if (m_camera.source() == Source::sony) {
        // The still shown is remembered so that `refresh` can tell whether the still has changed
        // since.
        m_sonyShown = m_camera.sony().previewJPEG();
        m_sonyImage = new KavroCameraImage(m_sonyShown, m_camera.orientation(), m_maximumPreviewHeight);
        column->addWidget(m_sonyImage);
        if (m_showConnection) {
            // The connection view exists only when the panel was built with `showConnection`;
            // `refresh` checks for it before hiding a repeated error line.
            m_connection = new KavroSonyConnectionView(m_camera);
            column->addWidget(m_connection);
        }
        m_status = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
        column->addWidget(m_status);
        m_transfer = new QProgressBar;
        m_transfer->setObjectName(QStringLiteral("sonyTransfer"));
        // The bar runs from 0 to `kTransferSteps`, the same scale `refresh` uses when it rounds
        // the fraction.
        m_transfer->setRange(0, kTransferSteps);
        m_transfer->setTextVisible(false);
        m_transfer->setAccessibleName(QStringLiteral("Sony original transfer progress"));
        column->addWidget(m_transfer);
    } else {
        m_macPreview = new KavroMacPreview(m_camera.local(), m_camera.orientation());
        // The frame takes the aspect ratio of the current capabilities and orientation; `refresh`
        // updates it as those change.
        m_frame = new KavroCameraPreviewFrame(localPreviewAspectRatio(m_camera.capabilities(), m_camera.orientation()),
                                              m_maximumPreviewHeight, m_macPreview);
        column->addWidget(m_frame);
        m_devices = new QComboBox;
        m_devices->setObjectName(QStringLiteral("systemCameraPicker"));
        m_devices->setAccessibleName(QStringLiteral("System camera / webcam"));
        m_devices->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        m_devices->setMinimumContentsLength(16);
        connect(m_devices, &QComboBox::activated, this, [this](int index) {
            const QString id = m_devices->itemData(index).toString();
            // An item with an empty ID data value means no selection and is passed on as nullopt.
            m_camera.local().setSelectedID(id.isEmpty() ? std::nullopt : std::optional<QString>(id));
        });
        auto* pickerRow = new QHBoxLayout;
        pickerRow->addWidget(kavroLabel(QStringLiteral("System camera / webcam"), KavroTextStyle::body));
        pickerRow->addWidget(m_devices, 1);
        column->addLayout(pickerRow);
        m_status = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
        column->addWidget(m_status);
        m_refresh = new QPushButton(kavroSymbol(QStringLiteral("arrow.clockwise"), palette().color(QPalette::ButtonText)),
                                    QStringLiteral("Refresh camera"));
        m_refresh->setObjectName(QStringLiteral("refreshCamera"));
        // The click starts the refresh coroutine without awaiting it; the controller and service
        // publish its outcome through their own status.
        connect(m_refresh, &QPushButton::clicked, this,
                [this] { refreshCamera(QPointer<KavroCameraService>(&m_camera)); });
        column->addWidget(m_refresh, 0, Qt::AlignLeft);
    }
    m_status->setObjectName(QStringLiteral("cameraStatus"));
    // Index 0 puts the face above the stretch that the constructor added, so the stretch stays
    // last.
    static_cast<QVBoxLayout*>(layout())->insertWidget(0, m_face);
}

QString KavroLocalCameraPanel::statusText(const KavroCameraService& camera)
{
    // For the Sony source the session's own status is used unchanged.
    if (camera.source() == Source::sony)
        return camera.sony().statusText();
    // "Refresh camera" that finds nothing says so.
    return noSystemCamera(camera.local()) ? noCameraText() : camera.local().status();
}

void KavroLocalCameraPanel::refreshDevices()
{
    const MacCaptureController& local = m_camera.local();
    const QString selected = local.selectedID().value_or(QString());
    // The blocker stops the picker from emitting signals while it is cleared and refilled.
    const QSignalBlocker quiet(m_devices);
    m_devices->clear();
    // No selection shows as an empty entry, as the controller has none.
    int current = -1;
    for (const MacCaptureController::Device& device : local.devices()) {
        m_devices->addItem(device.name, device.id);
        if (device.id == selected)
            current = m_devices->count() - 1;
    }
    // When the selected ID is absent or matches no device, index -1 leaves the picker with no
    // current entry.
    m_devices->setCurrentIndex(current);
    // The picker is disabled while the service is busy, matching the refresh button.
    m_devices->setEnabled(!m_camera.isBusy());
}

void KavroLocalCameraPanel::refresh()
{
    // The source is compared as an int against the stored optional; an empty optional never
    // matches, which forces the first build.
    const int source = int(m_camera.source());
    if (m_source != source) {
        m_source = source;
        rebuild();
    }
    if (m_camera.source() == Source::sony) {
        const SonyCameraSession& sony = m_camera.sony();
        // This branch relies on `rebuild` having created the Sony widgets for this source just
        // above, so they are not null here.
        m_sonyImage->setOrientation(m_camera.orientation());
        // The still is decoded only when it changed, not on every notice of the service.
        if (sony.previewJPEG() != m_sonyShown) {
            m_sonyShown = sony.previewJPEG();
            m_sonyImage->setData(m_sonyShown);
        }
        // The status is computed once and used both as the label text and in the comparison with
        // the session's last error.
        const QString status = statusText(m_camera);
        m_status->setText(status);
        // A failure is the connection's error line; the same sentence is not
        // said a second time in grey beside it.
        m_status->setVisible(!(m_connection && sony.lastError() == status));
        const std::optional<SonyOriginalTransferProgress>& progress = sony.originalTransferProgress();
        m_transfer->setVisible(progress.has_value());
        // The fraction is scaled to the bar's 0–1000 range and rounded, so 0.25 becomes 250;
        // without a transfer the value is reset to 0 and the bar is hidden.
        m_transfer->setValue(progress ? int(std::lround(sonyTransferFraction(*progress) * kTransferSteps)) : 0);
        return;
    }
    // The orientation is set only when it differs, because every set attaches the preview target
    // again.
    if (m_macPreview->orientation() != m_camera.orientation())
        m_macPreview->setOrientation(m_camera.orientation());
    m_frame->setAspectRatio(localPreviewAspectRatio(m_camera.capabilities(), m_camera.orientation()));
    refreshDevices();
    m_status->setText(statusText(m_camera));
    // The refresh button follows the same busy rule as the device picker.
    m_refresh->setEnabled(!m_camera.isBusy());
}

} // namespace kavro
