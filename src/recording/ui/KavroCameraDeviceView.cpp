/*
 * Builds the Camera-role screen in one scrolling column and keeps it in step with the camera
 * service, the device router and the wired-link status. Any `changed` from these three reruns
 * `refresh`, which reads everything again. User actions go to the service as coroutine tasks, and
 * their failures end up in the service's error line. Showing the screen activates the router and
 * starts a Sony live-view loop, which is tied to a cancellation token and the service's current
 * source. Hiding or destroying the screen cancels that loop. The preview height follows the scroll
 * viewport's height.
 */
#include "recording/ui/KavroCameraDeviceView.h"

#include "base/CancellationToken.h"
#include "protocol/VrelV2PeerFailure.h"
#include "recording/KavroCameraDeviceRouter.h"
#include "recording/KavroCameraSettingsRouter.h"
#include "recording/KavroLocalCameraFigures.h"
#include "sony/SonyCameraSession.h"
#include "recording/KavroRecordingSleeper.h"
#include "recording/KavroWiredLinkStatus.h"
#include "usblink/KavroWiredCameraLink.h"
#include "recording/ui/KavroCameraSettings.h"
#include "recording/ui/KavroLocalCameraPanel.h"
#include "recording/ui/KavroRecordingOrientationPicker.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QResizeEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace kavro {

namespace {

using Source = KavroCameraService::Source;

// Rethrows the stored exception to sort it by type: an `Error` gives its own message, a standard
// exception gives `what()` read as UTF-8, and any other thrown value gives an empty string.
QString sentenceOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return QString();
}

// Awaits `task`; a failure's sentence goes to the service's error line.
QCoro::Task<void> reportingFailure(QCoro::Task<void> task, QPointer<KavroCameraService> camera)
{
    // The failure is kept and handled after the try, so the service is written to only after the
    // awaited task has fully finished.
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    // The QPointer is null if the service was destroyed during the await; then the failure is
    // dropped.
    if (failure && camera)
        camera->setError(sentenceOf(failure));
}

// The router's own failure (its activation) goes to the router's error line.
QCoro::Task<void> activating(QPointer<KavroCameraDeviceRouter> router)
{
    // Same shape as `reportingFailure`, but activation failures go to the router's own error line,
    // not to the service's.
    std::exception_ptr failure;
    try {
        QCoro::Task<void> task = router->activate();
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && router)
        router->setError(sentenceOf(failure));
}

// A single `&` on a button marks a keyboard mnemonic, so each one is doubled to show it literally;
// for example "A&B" becomes "A&&B".
QString doubledAmpersands(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

// For example, 600 available gives 450, while 200 available gives 150, which is raised to 180.
double KavroCameraDeviceView::maximumPreviewHeight(double available)
{
    return std::max(0.75 * available, 180.0);
}

// Empty when there is no pending record with a project and nothing is being prepared; both actions
// then show an error instead of running.
std::optional<QUuid> KavroCameraDeviceView::actionProjectID(const KavroCameraService& camera)
{
    if (camera.pending() && camera.pending()->projectID)
        return camera.pending()->projectID;
    return camera.preparingProjectID();
}

// Builds every widget once; later changes only update their text, visibility or enabled state
// through `refresh`. A null `sleeper` is replaced by a timer-based one, so `m_sleeper` is never
// null.
KavroCameraDeviceView::KavroCameraDeviceView(KavroCameraService& camera, KavroCameraDeviceRouter& router,
                                             KavroWiredLinkStatus& wire,
                                             std::shared_ptr<KavroRecordingSleeper> sleeper, QWidget* parent)
    : KavroPage(parent)
    , m_camera(camera)
    , m_router(router)
    , m_wire(wire)
    , m_sleeper(sleeper ? std::move(sleeper) : std::make_shared<KavroRecordingTimerSleeper>())
{
    setObjectName(QStringLiteral("cameraDeviceView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("cameraDeviceScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->viewport()->setAutoFillBackground(false);
    // The viewport's own resizes drive the preview height through `eventFilter`, because the
    // viewport can change height without this page being resized.
    m_scroll->viewport()->installEventFilter(this);
    outer->addWidget(m_scroll);

    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(18);
    stack->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    // 1: the title with the filled camera.
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* symbol = new QLabel;
    const QFont titleFont = kavroFont(KavroTextStyle::largeTitle, font(), true);
    const int symbolSize = QFontMetrics(titleFont).height();
    symbol->setPixmap(kavroSymbolPixmap(QStringLiteral("camera.fill"), QSize(symbolSize, symbolSize),
                                        palette().color(QPalette::WindowText), devicePixelRatioF()));
    auto* title = kavroLabel(QStringLiteral("Camera device"), KavroTextStyle::largeTitle, KavroTextTone::primary, true);
    title->setObjectName(QStringLiteral("cameraDeviceTitle"));
    titleRow->addWidget(symbol, 0, Qt::AlignVCenter);
    titleRow->addWidget(title, 1, Qt::AlignVCenter);
    stack->addLayout(titleRow);

    // 2: the introduction.
    auto* intro = kavroLabel(QStringLiteral("Select this device from your same-account control device. Your Sony "
                                            "camera can be connected here and controlled from there."),
                             KavroTextStyle::body, KavroTextTone::secondary);
    intro->setWordWrap(true);
    stack->addWidget(intro);

    // 3: the source picker; it shows the service's source and keeps none of its own.
    auto* sourceRow = new QHBoxLayout;
    sourceRow->setSpacing(8);
    auto* sourceTitle = kavroLabel(QStringLiteral("Camera source"), KavroTextStyle::body);
    m_source = new QComboBox;
    m_source->setObjectName(QStringLiteral("cameraSourcePicker"));
    m_source->setAccessibleName(QStringLiteral("Camera source"));
    m_source->addItem(QStringLiteral("This device / webcam"), int(Source::local));
    m_source->addItem(QStringLiteral("Sony camera"), int(Source::sony));
    sourceTitle->setBuddy(m_source);
    // `activated` fires only on user choice. The follow-up `refresh` sets the picker back to the
    // service's source, so a refused change (for example while busy) snaps back.
    connect(m_source, &QComboBox::activated, this, [this](int index) {
        chooseSource(Source(m_source->itemData(index).toInt()));
        refresh();
    });
    sourceRow->addWidget(sourceTitle);
    sourceRow->addWidget(m_source);
    sourceRow->addStretch(1);
    stack->addLayout(sourceRow);

    // 4: the orientation picker.
    m_picker = new KavroRecordingOrientationPicker(
        {}, [this](KavroRecordingOrientation orientation) { chooseOrientation(orientation); });
    stack->addWidget(m_picker);

    // 5: the camera panel on its card.
    m_panel = new KavroLocalCameraPanel(true, m_previewHeight, m_camera);
    // The panel starts with the default 180 preview height; `refreshPreviewHeight` updates it once
    // the viewport has a size.
    auto* card = kavroGlassCard(m_panel);
    card->setObjectName(QStringLiteral("cameraDeviceCard"));
    stack->addWidget(card);

    // 6, 7: the state line and the USB link line (outside text).
    m_state = kavroNameLabel(QString(), KavroTextStyle::headline);
    m_state->setObjectName(QStringLiteral("cameraDeviceState"));
    stack->addWidget(m_state);
    m_link = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_link->setObjectName(QStringLiteral("cameraDeviceLink"));
    stack->addWidget(m_link);

    // 8, 9: the settings and the recovery buttons.
    const QColor buttonText = palette().color(QPalette::ButtonText);
    m_settingsButton = new QPushButton(kavroSymbol(QStringLiteral("slider.horizontal.3"), buttonText),
                                       QStringLiteral("Camera settings"));
    m_settingsButton->setObjectName(QStringLiteral("cameraSettingsButton"));
    connect(m_settingsButton, &QPushButton::clicked, this, [this] { setSettingsShown(true); });
    m_recovery = new QPushButton(kavroSymbol(QStringLiteral("stop.circle"), Qt::white),
                                 QStringLiteral("Stop / Recover on this device"));
    m_recovery->setObjectName(QStringLiteral("cameraRecoveryButton"));
    {
        // The prominent look: the accent with white text.
        QPalette prominent = m_recovery->palette();
        prominent.setColor(QPalette::Button, guidedAccent());
        prominent.setColor(QPalette::ButtonText, Qt::white);
        m_recovery->setPalette(prominent);
    }
    connect(m_recovery, &QPushButton::clicked, this, [this] { stopOrRecover(); });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addWidget(m_settingsButton);
    buttons->addWidget(m_recovery);
    buttons->addStretch(1);
    stack->addLayout(buttons);

    // 10: one button per Sony candidate.
    m_sonyChoices = new QWidget;
    m_sonyChoices->setObjectName(QStringLiteral("sonyOriginalChoices"));
    m_sonyColumn = new QVBoxLayout(m_sonyChoices);
    m_sonyColumn->setContentsMargins(0, 0, 0, 0);
    m_sonyColumn->setSpacing(6);
    m_sonyColumn->setAlignment(Qt::AlignLeft);
    stack->addWidget(m_sonyChoices);

    // 11: the failure line.
    m_failure = kavroNameLabel(QString(), KavroTextStyle::body, KavroTextTone::error);
    m_failure->setObjectName(QStringLiteral("cameraDeviceFailure"));
    stack->addWidget(m_failure);

    m_scroll->setWidget(content);

    // Any change from the service, the router or the wired link redraws the whole screen, which
    // holds no copy of their state.
    connect(&m_camera, &KavroCameraService::changed, this, &KavroCameraDeviceView::refresh);
    connect(&m_router, &KavroCameraDeviceRouter::changed, this, &KavroCameraDeviceView::refresh);
    connect(&m_wire, &KavroWiredLinkStatus::changed, this, &KavroCameraDeviceView::refresh);
    // Fills the labels and pickers before the first show.
    refresh();
}

// The loop is cancelled first so it stops touching the service.
KavroCameraDeviceView::~KavroCameraDeviceView()
{
    stopSonyLoop();
    if (m_sheet) {
        QDialog* open = m_sheet;
        m_sheet = nullptr;
        // Disconnecting keeps the sheet's `finished` handler from writing into this page while it
        // is being destroyed.
        open->disconnect(this);
        delete open;
    }
}

// Recomputes every visible value from the three sources. It is cheap to repeat because the picker
// and the Sony buttons skip their updates when nothing differs.
void KavroCameraDeviceView::refresh()
{
    const bool busy = m_camera.isBusy();
    {
        // Blocks the picker's signals while matching it to the service's source, so syncing cannot
        // look like a user choice.
        const QSignalBlocker block(m_source);
        m_source->setCurrentIndex(m_source->findData(int(m_camera.source())));
    }
    m_source->setEnabled(!busy);

    KavroRecordingOrientationPicker::Inputs inputs;
    inputs.orientation = m_camera.orientation();
    inputs.sony = m_camera.source() == Source::sony;
    inputs.supported = {KavroRecordingOrientation::portrait, KavroRecordingOrientation::landscape};
    inputs.enabled = !busy;
    // `setInputs` runs only when one of the four fields differs from what the picker already
    // holds.
    if (inputs.orientation != m_picker->inputs().orientation || inputs.sony != m_picker->inputs().sony
        || inputs.supported != m_picker->inputs().supported || inputs.enabled != m_picker->inputs().enabled)
        m_picker->setInputs(inputs);

    // Ready only with a camera that is: until then the camera's own status
    // (which says when the system has no camera at all).
    const bool cameraReady = m_camera.source() == Source::sony
        ? m_camera.sony().phase() == SonyConnectionPhase::connected
        : systemCameraReady(m_camera.local());
    // Busy wins and shows the service's status. Otherwise "ready" needs a connected Sony camera,
    // or a ready system camera for the local source.
    m_state->setText(busy ? m_camera.status()
                          : cameraReady ? readyText() : KavroLocalCameraPanel::statusText(m_camera));
    // The USB link runs only in the Control role; what it said there last is
    // no instruction for the device that is the camera.
    m_link->setText(m_wire.running() ? m_wire.status() : KavroWiredCameraLink::initialStatus());
    // The recovery button stays visible in every phase except `ready`.
    m_recovery->setVisible(m_camera.phase() != KavroCameraService::Phase::ready);
    refreshSonyChoices();

    // The service's error takes precedence over the router's; the label hides when neither has
    // one.
    const std::optional<QString> failure = m_camera.error() ? m_camera.error() : m_router.error();
    m_failure->setText(failure.value_or(QString()));
    m_failure->setVisible(failure.has_value());

    // Restarts the live-view loop while on screen whenever the service's source no longer matches
    // the source the loop was started with.
    if (m_onScreen && m_sonyLoopSource != m_camera.source())
        startSonyLoop();
}

// The column shows whenever candidates exist. Buttons are rebuilt only when the list differs from
// the last one shown, so repeated refreshes keep the same buttons.
void KavroCameraDeviceView::refreshSonyChoices()
{
    const QList<SonyCameraMovie>& candidates = m_camera.sonyCandidates();
    m_sonyChoices->setVisible(!candidates.isEmpty());
    if (candidates == m_sonyShown)
        return;
    m_sonyShown = candidates;
    // `std::exchange` empties the list before the old buttons are deleted, so the list never holds
    // deleted pointers.
    for (QPushButton* button : std::exchange(m_sonyButtons, {})) {
        m_sonyColumn->removeWidget(button);
        delete button;
    }
    for (const SonyCameraMovie& movie : candidates) {
        // The camera's file name is outside text: one line, cut to a width,
        // whole in the tooltip and the accessible name.
        const QString name = QStringLiteral("Use ") + movie.fileName;
        auto* button = new QPushButton;
        button->setObjectName(QStringLiteral("sonyOriginalChoice"));
        // The elided text is cut to `sonyNameWidth` pixels before ampersands are doubled, so the
        // measured text is the visible name.
        button->setText(doubledAmpersands(button->fontMetrics().elidedText(name, Qt::ElideRight, sonyNameWidth)));
        // The tooltip gets HTML-escaped text, so a file name with `<` or `&` is shown as written
        // rather than read as markup.
        button->setToolTip(name.toHtmlEscaped());
        button->setAccessibleName(name);
        // The movie is captured by value, so the button keeps its own candidate after
        // `m_sonyShown` is replaced.
        connect(button, &QPushButton::clicked, this, [this, movie] { chooseSonyOriginal(movie); });
        m_sonyColumn->addWidget(button, 0, Qt::AlignLeft);
        m_sonyButtons.append(button);
    }
}

void KavroCameraDeviceView::chooseSource(Source source)
{
    // The service does nothing while busy; the picker shows what it becomes.
    run(m_camera.selectSource(source));
}

void KavroCameraDeviceView::chooseOrientation(KavroRecordingOrientation orientation)
{
    run(m_camera.selectOrientation(orientation));
}

// Acts on the project from `actionProjectID`; without one, it puts `noProjectText` on the error
// line and starts nothing.
void KavroCameraDeviceView::stopOrRecover()
{
    const std::optional<QUuid> project = actionProjectID(m_camera);
    if (!project) {
        m_camera.setError(noProjectText());
        return;
    }
    run(m_camera.stopOrRecover(*project, std::nullopt));
}

void KavroCameraDeviceView::chooseSonyOriginal(const SonyCameraMovie& movie)
{
    const std::optional<QUuid> project = actionProjectID(m_camera);
    if (!project) {
        // Without a project, this action reports the peer-identity failure's message instead.
        m_camera.setError(VrelV2PeerFailure::identity().message());
        return;
    }
    run(m_camera.chooseSonyOriginal(movie, *project));
}

// Fire-and-forget: the wrapper's returned task is not kept, and a failure reaches the view only
// through the service's error line.
void KavroCameraDeviceView::run(QCoro::Task<void> task)
{
    reportingFailure(std::move(task), QPointer<KavroCameraService>(&m_camera));
}

// `m_settings` mirrors whether the sheet is meant to be open; a call that matches the current
// state does nothing.
void KavroCameraDeviceView::setSettingsShown(bool shown)
{
    if (m_settings == shown)
        return;
    m_settings = shown;
    if (shown && !m_sheet) {
        openSheet();
    } else if (!shown && m_sheet) {
        // `m_sheet` is cleared before closing, so the state is already consistent if the dialog is
        // deleted on close. The QPointer keeps the call from using a dialog that has already gone.
        QPointer<QDialog> open = m_sheet;
        m_sheet = nullptr;
        open->close();
    }
}

// The sheet is window-modal through `open()`, deletes itself on close, and is tracked in `m_sheet`
// until it finishes.
void KavroCameraDeviceView::openSheet()
{
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("cameraSettingsSheet"));
    sheet->setWindowTitle(QStringLiteral("Camera settings"));
    sheet->setMinimumSize(550, 600);
    sheet->setAttribute(Qt::WA_DeleteOnClose);

    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(20, 20, 20, 20);
    // This computer's camera: not remote, its own orientation, changes allowed.
    auto* settings = new KavroCameraSettings(KavroCameraSettingsInputs{}, m_camera, m_router.settingsRouter());
    innerLayout->addWidget(readableWidth(settings, 720));
    innerLayout->addStretch(1);
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);

    auto* buttons = new QDialogButtonBox;
    QPushButton* done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName(QStringLiteral("cameraSettingsDone"));
    connect(done, &QAbstractButton::clicked, this, [this] { setSettingsShown(false); });
    auto* bar = new QWidget;
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 8, 16, 12);
    barLayout->addWidget(buttons);
    layout->addWidget(bar);

    // Every other way of closing the sheet clears the state too.
    connect(sheet, &QDialog::finished, this, [this] {
        m_sheet = nullptr;
        m_settings = false;
    });
    m_sheet = sheet;
    sheet->resize(600, 680);
    sheet->open();
}

// Skips the panel update when the computed height is unchanged; for example, an 800-high viewport
// gives 600.
void KavroCameraDeviceView::refreshPreviewHeight()
{
    const double height = maximumPreviewHeight(m_scroll->viewport()->height());
    if (height == m_previewHeight)
        return;
    m_previewHeight = height;
    m_panel->setMaximumPreviewHeight(height);
}

// Only viewport resizes are acted on; every event is still passed on to the base filter.
bool KavroCameraDeviceView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize)
        refreshPreviewHeight();
    return KavroPage::eventFilter(watched, event);
}

// A page resize can change the viewport height too, so the preview height is recomputed here as
// well.
void KavroCameraDeviceView::resizeEvent(QResizeEvent* event)
{
    KavroPage::resizeEvent(event);
    refreshPreviewHeight();
}

// Spontaneous shows (from the window system, such as restoring a window) and repeated shows while
// already on screen are ignored. Only the switch to on-screen activates the router and starts the
// loop.
void KavroCameraDeviceView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
    if (event->spontaneous() || m_onScreen)
        return;
    m_onScreen = true;
    activating(QPointer<KavroCameraDeviceRouter>(&m_router));
    startSonyLoop();
}

// Mirrors `showEvent`: only the switch off-screen stops the loop.
void KavroCameraDeviceView::hideEvent(QHideEvent* event)
{
    KavroPage::hideEvent(event);
    if (event->spontaneous() || !m_onScreen)
        return;
    m_onScreen = false;
    stopSonyLoop();
}

// Stopping first means at most one loop holds a live token from this view. The recorded source
// lets `refresh` notice when the source changes.
void KavroCameraDeviceView::startSonyLoop()
{
    stopSonyLoop();
    m_sonyLoopSource = m_camera.source();
    m_sonyLoop = std::make_unique<CancellationToken>();
    sonyLoop(QPointer<KavroCameraService>(&m_camera), *m_sonyLoop, m_sleeper);
}

// Also clears the recorded source, so no source comparison in `refresh` can match a stopped loop.
void KavroCameraDeviceView::stopSonyLoop()
{
    if (m_sonyLoop)
        m_sonyLoop->cancel();
    m_sonyLoop.reset();
    m_sonyLoopSource.reset();
}

// Takes the camera as a QPointer and the sleeper as a weak pointer, so the loop never keeps either
// alive and ends once either is gone. Each pass refreshes the preview and then pauses
// `sonyRefreshInterval` (300 ms).
QCoro::Task<void> KavroCameraDeviceView::sonyLoop(QPointer<KavroCameraService> camera, CancellationToken token,
                                                  std::weak_ptr<KavroRecordingSleeper> sleeper)
{
    for (;;) {
        // Checked before each refresh, because the service may have been destroyed during the
        // pause.
        if (token.isCancelled() || !camera)
            co_return;
        // Fetches a live-view picture only while the Sony camera is the
        // source and connected; never fails.
        QCoro::Task<void> refreshing = camera->refreshSonyPreview();
        co_await refreshing;
        // Checked again after the refresh, so a loop cancelled while fetching ends before it
        // pauses.
        if (token.isCancelled())
            co_return;
        // The view's own sleeper ends the pause when it goes with its owner.
        std::optional<QCoro::Task<void>> pause = pauseOn(sleeper, sonyRefreshInterval);
        // No pause task means the sleeper has gone, so the loop ends rather than spinning without
        // a delay.
        if (!pause)
            co_return;
        // A pause that throws ends the loop quietly instead of passing the failure on.
        try {
            co_await *pause;
        } catch (...) {
            co_return;
        }
    }
}

} // namespace kavro
