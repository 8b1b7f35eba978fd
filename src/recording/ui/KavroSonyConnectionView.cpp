/*
 * Lets a person connect a Sony camera over USB or Wi-Fi and disconnect it. A stacked block shows
 * either the connected page with "Disconnect Sony" or the connect page, and a progress bar and an
 * error line sit below both pages. The state is read from the camera service's Sony session and
 * USB discovery, and `refresh` redraws it on each change of the service and on each edit of the
 * address. Device and camera rows are recreated only when their lists differ. Buttons start the
 * session's coroutines without awaiting them, and the session publishes the outcome, which comes
 * back through `refresh`. The typed address goes through `connectSequence`, which keeps
 * `m_resolving` set until it ends.
 */
#include "recording/ui/KavroSonyConnectionView.h"

#include "camera/KavroCameraService.h"
#include "recording/KavroLocalCameraFigures.h"
#include "sony/SonyCameraSession.h"
#include "sony/SonyUSBDiscovery.h"
#include "style/KavroDisclosure.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QUrl>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>
#include <qcoro/qcorotask.h>

namespace kavro {

namespace {

// The session's operations publish their own outcome and never throw; an
// exception that escapes anyway must not end the program, so it is dropped
// here like any other failure the session did not publish.
QCoro::Task<void> runDetached(QCoro::Task<void> task)
{
    // Callers discard the returned task, so whatever escapes the awaited operation is caught here
    // rather than left in a task no one awaits.
    try {
        co_await task;
    } catch (...) {
    }
}

// "Connect Sony": the typed address read, then the camera it describes
// connected. `resolving` ends on every path, while the view lives.
QCoro::Task<void> connectSequence(QPointer<KavroSonyConnectionView> view, QPointer<SonyCameraSession> session,
                                  QUrl address, std::function<void(QPointer<KavroSonyConnectionView>)> finished)
{
    try {
        // The session is checked again after the read, because it may be gone by the time the
        // coroutine resumes.
        QCoro::Task<std::optional<SonyDiscoveredCamera>> reading = session->connect(address);
        const std::optional<SonyDiscoveredCamera> camera = co_await reading;
        if (camera && session) {
            QCoro::Task<void> connecting = session->connectSelectedCamera(*camera);
            co_await connecting;
        }
    } catch (...) {
    }
    // Reached on success, on an empty read and after a caught exception alike. The view is passed
    // as a guarded pointer, so the callback can tell whether the view still exists.
    finished(view);
}

QString doubledAmpersands(QString text)
{
    // Buttons treat a single '&' as a shortcut marker; doubling it shows the name as written, so
    // "A&B" is not shown with an underlined B.
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QLabel* captionLabel(const QString& text)
{
    auto* label = kavroLabel(text, KavroTextStyle::caption);
    label->setWordWrap(true);
    return label;
}

void clearRows(QVBoxLayout* column, QList<QPushButton*>& rows)
{
    // `std::exchange` leaves the member list empty before any button is deleted, and each button
    // is taken out of the layout first.
    for (QPushButton* row : std::exchange(rows, {})) {
        column->removeWidget(row);
        delete row;
    }
}

} // namespace

KavroSonyConnectionView::KavroSonyConnectionView(KavroCameraService& camera, QWidget* parent)
    : QWidget(parent)
    , m_camera(camera)
{
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);

    // Only one of the two pages is visible at a time; the progress bar and the error line are
    // added outside it, so they show on either page.
    m_block = new QStackedWidget;
    stack->addWidget(m_block);

    // Connected: the label and "Disconnect Sony".
    m_connected = new QWidget;
    m_connected->setObjectName(QStringLiteral("sonyConnected"));
    {
        auto* column = new QVBoxLayout(m_connected);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        auto* symbol = new QLabel;
        symbol->setPixmap(kavroSymbolPixmap(QStringLiteral("checkmark.circle.fill"), QSize(16, 16),
                                            palette().color(QPalette::WindowText)));
        row->addWidget(symbol);
        row->addWidget(kavroLabel(QStringLiteral("Sony connected"), KavroTextStyle::body));
        row->addStretch(1);
        column->addLayout(row);
        m_disconnect = new QPushButton(QStringLiteral("Disconnect Sony"));
        m_disconnect->setObjectName(QStringLiteral("disconnectSony"));
        connect(m_disconnect, &QPushButton::clicked, this, &KavroSonyConnectionView::disconnectCamera);
        column->addWidget(m_disconnect, 0, Qt::AlignLeft);
    }
    m_block->addWidget(m_connected);

    // Any other phase: USB first, then Wi-Fi.
    m_connect = new QWidget;
    m_connect->setObjectName(QStringLiteral("sonyConnect"));
    {
        auto* column = new QVBoxLayout(m_connect);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        m_findUSB = new QPushButton(kavroSymbol(QStringLiteral("cable.connector"), palette().color(QPalette::ButtonText)),
                                    QStringLiteral("Find Sony USB camera"));
        m_findUSB->setObjectName(QStringLiteral("findSonyUSB"));
        connect(m_findUSB, &QPushButton::clicked, this, &KavroSonyConnectionView::findUSBCamera);
        column->addWidget(m_findUSB, 0, Qt::AlignLeft);
        m_usbStatus = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
        m_usbStatus->setObjectName(QStringLiteral("sonyUSBStatus"));
        column->addWidget(m_usbStatus);
        m_usbColumn = new QVBoxLayout;
        m_usbColumn->setSpacing(6);
        column->addLayout(m_usbColumn);

        m_wifi = new KavroDisclosure(QStringLiteral("Connect Sony over Wi-Fi"));
        m_wifi->setObjectName(QStringLiteral("sonyWiFi"));
        // The disclosure opens and closes itself when asked; nothing else watches its state.
        connect(m_wifi, &KavroDisclosure::expansionRequested, m_wifi, &KavroDisclosure::setExpanded);
        auto* wifi = new QWidget;
        auto* wifiColumn = new QVBoxLayout(wifi);
        wifiColumn->setContentsMargins(0, 0, 0, 0);
        wifiColumn->setSpacing(10);
        wifiColumn->addWidget(captionLabel(QStringLiteral(
            "Put the Sony in Remote Shooting / PC Remote mode and connect it to the same network as this device.")));
        m_address = new QLineEdit;
        m_address->setObjectName(QStringLiteral("sonyDescriptorAddress"));
        m_address->setPlaceholderText(QStringLiteral("Camera descriptor URL, e.g. http://192.168.1.2/dd.xml"));
        m_address->setAccessibleName(QStringLiteral("Camera descriptor URL"));
        connect(m_address, &QLineEdit::textChanged, this, &KavroSonyConnectionView::refresh);
        wifiColumn->addWidget(m_address);
        m_connectButton = new QPushButton(QStringLiteral("Connect Sony"));
        m_connectButton->setObjectName(QStringLiteral("connectSony"));
        connect(m_connectButton, &QPushButton::clicked, this, &KavroSonyConnectionView::connectTypedAddress);
        wifiColumn->addWidget(m_connectButton, 0, Qt::AlignLeft);
        m_discover = new QPushButton(QStringLiteral("Discover network cameras"));
        m_discover->setObjectName(QStringLiteral("discoverSony"));
        connect(m_discover, &QPushButton::clicked, this, &KavroSonyConnectionView::discoverNetworkCameras);
        wifiColumn->addWidget(m_discover, 0, Qt::AlignLeft);
        m_cameraColumn = new QVBoxLayout;
        m_cameraColumn->setSpacing(6);
        wifiColumn->addLayout(m_cameraColumn);
        m_wifi->setContent(wifi);
        column->addWidget(m_wifi);
    }
    m_block->addWidget(m_connect);

    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("sonyProgress"));
    // A range of 0 to 0 makes the bar a busy indicator with no value.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumWidth(160);
    stack->addWidget(m_progress, 0, Qt::AlignLeft);

    m_error = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::error);
    m_error->setObjectName(QStringLiteral("sonyError"));
    stack->addWidget(m_error);
    stack->addStretch(1);

    connect(&m_camera, &KavroCameraService::changed, this, &KavroSonyConnectionView::refresh);
    refresh();
}

KavroSonyConnectionView::~KavroSonyConnectionView() = default;

QString KavroSonyConnectionView::address() const
{
    return m_address->text();
}

QPushButton* KavroSonyConnectionView::rowButton(const QString& name, const QString& objectName)
{
    auto* button = new QPushButton;
    button->setObjectName(objectName);
    // Names wider than `rowNameWidth` are cut with an ellipsis; the full name remains in the
    // tooltip, HTML-escaped, and in the accessible name.
    const QString shown = button->fontMetrics().elidedText(name, Qt::ElideRight, rowNameWidth);
    button->setText(doubledAmpersands(shown));
    button->setToolTip(name.toHtmlEscaped());
    button->setAccessibleName(name);
    return button;
}

void KavroSonyConnectionView::refresh()
{
    const SonyCameraSession& sony = m_camera.sony();
    const SonyUSBDiscovery& usb = m_camera.sonyUSB();
    const bool sessionBusy = sony.isBusy();

    // Only the connected phase shows the disconnect page; every other phase shows the connect
    // page.
    m_block->setCurrentWidget(sony.phase() == SonyConnectionPhase::connected ? m_connected : m_connect);
    // Disconnect follows the whole camera service's busy flag, while the other buttons follow only
    // the Sony session's.
    m_disconnect->setEnabled(!m_camera.isBusy());
    m_findUSB->setEnabled(!sessionBusy);
    m_usbStatus->setText(usb.status());

    // The device pointers are compared, so the same devices in the same order keep their rows, and
    // any change rebuilds them all.
    if (usb.devices() != m_usbShown) {
        clearRows(m_usbColumn, m_usbRows);
        m_usbShown = usb.devices();
        for (const std::shared_ptr<UsbPtpDevice>& device : m_usbShown) {
            const QString name = device->name().isEmpty() ? QStringLiteral("Sony USB camera") : device->name();
            QPushButton* row = rowButton(name, QStringLiteral("sonyUSBDevice"));
            row->setProperty("kavroIdentifier", device->identifier());
            // The row holds only a weak reference, so it does not keep a removed device alive; a
            // click after the device is gone does nothing.
            std::weak_ptr<UsbPtpDevice> weak = device;
            connect(row, &QPushButton::clicked, this, [this, weak] {
                if (const std::shared_ptr<UsbPtpDevice> chosen = weak.lock())
                    connectUSBDevice(chosen);
            });
            m_usbColumn->addWidget(row, 0, Qt::AlignLeft);
            m_usbRows.append(row);
        }
    }
    for (QPushButton* row : m_usbRows)
        row->setEnabled(!sessionBusy);

    // Compared by id and name, so renaming a camera also rebuilds its row.
    QList<QPair<QString, QString>> cameras;
    for (const SonyDiscoveredCamera& camera : sony.cameras())
        cameras.append({camera.id, camera.name});
    if (cameras != m_camerasShown) {
        clearRows(m_cameraColumn, m_cameraRows);
        m_camerasShown = cameras;
        for (const SonyDiscoveredCamera& camera : sony.cameras()) {
            QPushButton* row = rowButton(camera.name, QStringLiteral("sonyNetworkCamera"));
            row->setProperty("kavroIdentifier", camera.id);
            // The camera is captured by value, so the row still works after the session's list
            // changes.
            connect(row, &QPushButton::clicked, this, [this, camera] { connectDiscoveredCamera(camera); });
            m_cameraColumn->addWidget(row, 0, Qt::AlignLeft);
            m_cameraRows.append(row);
        }
    }

    // Connecting needs some typed text, no connect of a typed address already running, and an idle
    // session.
    m_connectButton->setEnabled(!m_resolving && !sessionBusy && !m_address->text().isEmpty());
    m_discover->setEnabled(!sessionBusy);
    m_progress->setVisible(sessionBusy || m_resolving);
    m_error->setText(sony.lastError().value_or(QString()));
    // The error line is hidden when the session has no error, rather than showing an empty label.
    m_error->setVisible(sony.lastError().has_value());
}

void KavroSonyConnectionView::setResolving(bool resolving)
{
    m_resolving = resolving;
    refresh();
}

void KavroSonyConnectionView::findUSBCamera()
{
    m_camera.sonyUSB().scan();
}

void KavroSonyConnectionView::connectTypedAddress()
{
    // A second click while an address is being read is ignored.
    if (m_resolving)
        return;
    setResolving(true);
    // An address that is not valid in strict mode ends resolving at once, and the session is never
    // called.
    const QUrl url(normalizeDescriptorURL(m_address->text()), QUrl::StrictMode);
    if (!url.isValid()) {
        setResolving(false);
        return;
    }
    // The callback clears resolving only if the view still exists.
    connectSequence(QPointer<KavroSonyConnectionView>(this), QPointer<SonyCameraSession>(&m_camera.sony()), url,
                    [](QPointer<KavroSonyConnectionView> view) {
                        if (view)
                            view->setResolving(false);
                    });
}

void KavroSonyConnectionView::discoverNetworkCameras()
{
    // The session publishes its outcome and busy state itself, and these reach the view through
    // `changed` and `refresh`.
    runDetached(m_camera.sony().discoverCameras());
}

void KavroSonyConnectionView::disconnectCamera()
{
    runDetached(m_camera.sony().disconnect());
}

void KavroSonyConnectionView::connectUSBDevice(const std::shared_ptr<UsbPtpDevice>& device)
{
    runDetached(m_camera.sony().connectUSB(device));
}

void KavroSonyConnectionView::connectDiscoveredCamera(const SonyDiscoveredCamera& camera)
{
    runDetached(m_camera.sony().connectSelectedCamera(camera));
}

} // namespace kavro
