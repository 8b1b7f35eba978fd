/*
 * Builds the recording camera settings panel and keeps it in step with the camera service and the
 * settings router. Both sources' change signals, and any new inputs, lead to refresh, which reads
 * every shown value through the remote flag and redraws only what differs. User choices go out
 * through chooseOrientation, chooseFormat, changeControl and chooseSonyValue. Unless the inputs
 * supply an orientation action, each of them starts a task through run, which hands a failure's
 * sentence to a handler holding a guarded pointer to the panel. Local failures land in m_message
 * via fail, which refreshes at once so the red line shows them.
 */
#include "recording/ui/KavroCameraSettings.h"

#include "base/Error.h"
#include "camera/KavroCameraService.h"
#include "capture/ui/MacCaptureControlsForm.h"
#include "recording/KavroCameraSettingsRouter.h"
#include "recording/ui/KavroRecordingOrientationPicker.h"
#include "style/KavroTextStyles.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <exception>

namespace kavro {

namespace {

using Orientation = KavroRecordingOrientation;
using FailureHandler = std::function<void(QPointer<KavroCameraSettings>, QString)>;

// The sentence a failure carries.
QString sentenceOf(std::exception_ptr failure)
{
    // Rethrowing is the only way to look inside an exception_ptr: the project's Error gives its
    // own message, and a standard exception gives its what() text read as UTF-8.
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    // Any other thrown value yields an empty sentence, and the handler still receives it.
    return QString();
}

// Awaits the task and turns an escaping exception into one call of onFailure. The panel pointer is
// passed through untouched, so the handler itself decides whether the panel still exists.
QCoro::Task<void> runReporting(QCoro::Task<void> task, QPointer<KavroCameraSettings> panel, FailureHandler onFailure)
{
    std::exception_ptr failure;
    try {
        // Every exception from the awaited task, whatever its type, is caught here. The returned
        // task can then fail only if the handler throws.
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        onFailure(panel, sentenceOf(failure));
}

// Narrows the service's control task to Task<void> so it fits runReporting and the form's
// callback. The controls the service returns are dropped here.
QCoro::Task<void> applyLocalControl(KavroCameraService& camera, VrelV2CaptureControlCommand command)
{
    // The controls read back come with the service's next change notice.
    QCoro::Task<VrelV2CaptureControls> applying = camera.applyControl(std::move(command));
    co_await applying;
}

} // namespace

// Builds the layout once: the picker, the Sony section, the webcam section and the message line in
// one column. Later refreshes only show, hide or refill these widgets, apart from the controls
// form, which refreshWebcam creates.
KavroCameraSettings::KavroCameraSettings(Inputs inputs, KavroCameraService& camera, KavroCameraSettingsRouter& router,
                                         QWidget* parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_camera(camera)
    , m_router(router)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    // The picker calls back into chooseOrientation. Its inputs start empty and are first filled by
    // the refresh at the end of this constructor.
    m_picker = new KavroRecordingOrientationPicker({}, [this](Orientation o) { chooseOrientation(o); });
    column->addWidget(m_picker);

    m_sony = new QWidget;
    m_sony->setObjectName(QStringLiteral("sonySettings"));
    auto* sony = new QVBoxLayout(m_sony);
    sony->setContentsMargins(0, 0, 0, 0);
    sony->setSpacing(10);
    sony->addWidget(kavroLabel(QStringLiteral("Sony camera settings"), KavroTextStyle::headline));
    // Only this inner layout is cleared and rebuilt by refreshSony; the headline above it and the
    // empty-state label below it stay.
    m_sonyRows = new QVBoxLayout;
    m_sonyRows->setSpacing(10);
    sony->addLayout(m_sonyRows);
    m_sonyEmpty = kavroLabel(QStringLiteral("Connect the Sony to read its supported settings."), KavroTextStyle::body,
                             KavroTextTone::secondary);
    sony->addWidget(m_sonyEmpty);
    column->addWidget(m_sony);

    m_webcam = new QWidget;
    m_webcam->setObjectName(QStringLiteral("webcamSettings"));
    m_webcamColumn = new QVBoxLayout(m_webcam);
    m_webcamColumn->setContentsMargins(0, 0, 0, 0);
    m_webcamColumn->setSpacing(14);
    m_qualityRow = new QWidget;
    auto* quality = new QHBoxLayout(m_qualityRow);
    quality->setContentsMargins(0, 0, 0, 0);
    quality->addWidget(kavroLabel(QStringLiteral("Recording quality"), KavroTextStyle::body));
    m_quality = new QComboBox;
    m_quality->setObjectName(QStringLiteral("recordingQuality"));
    m_quality->setAccessibleName(QStringLiteral("Recording quality"));
    quality->addWidget(m_quality, 1);
    // Connected to activated, which fires only on a user choice. The index changes refreshWebcam
    // makes itself therefore send no format change.
    connect(m_quality, &QComboBox::activated, this, [this](int index) {
        const QString formatID = m_quality->itemData(index).toString();
        // The picker follows the published capabilities, not the choice.
        m_quality->setCurrentIndex(m_quality->findData(capabilities() ? capabilities()->selectedFormatID : QString()));
        // When no item matches the published selection, findData gives -1 and the box shows no
        // choice until refreshWebcam sets it again.
        chooseFormat(formatID);
    });
    m_webcamColumn->addWidget(m_qualityRow);
    m_webcamColumn->addWidget(kavroLabel(QStringLiteral("Focus, shutter speed and white balance adjust "
                                                        "automatically. Use Brightness to lighten or darken the "
                                                        "picture."),
                                         KavroTextStyle::caption, KavroTextTone::secondary));
    column->addWidget(m_webcam);

    // Sentences of refusals, from this computer or another device.
    m_messageLabel = kavroNameLabel(QString(), KavroTextStyle::caption, KavroTextTone::error);
    m_messageLabel->setObjectName(QStringLiteral("cameraSettingsMessage"));
    column->addWidget(m_messageLabel);
    // The stretch keeps the sections packed at the top when the panel is taller than its content.
    column->addStretch(1);

    // A change from either source reruns the whole refresh. The call below fills every widget
    // before the panel is first shown.
    connect(&m_camera, &KavroCameraService::changed, this, &KavroCameraSettings::refresh);
    connect(&m_router, &KavroCameraSettingsRouter::changed, this, &KavroCameraSettings::refresh);
    refresh();
}

KavroCameraSettings::~KavroCameraSettings() = default;

// Replaces all inputs at once, including the remote flag, so the refresh may switch every shown
// value to the other source.
void KavroCameraSettings::setInputs(Inputs inputs)
{
    m_inputs = std::move(inputs);
    refresh();
}

// A remote camera that has published no orientation reads as portrait.
KavroRecordingOrientation KavroCameraSettings::currentOrientation() const
{
    if (m_inputs.remote)
        return m_router.remoteOrientation().value_or(Orientation::portrait);
    return m_camera.orientation();
}

QString KavroCameraSettings::sourceName() const
{
    // refresh compares this name with "sony" to pick the section shown.
    return m_inputs.remote ? m_router.remoteSource() : KavroCameraService::rawValue(m_camera.source());
}

QList<KavroRecordingOrientation> KavroCameraSettings::offeredOrientations() const
{
    if (m_inputs.remote)
        return m_router.supportedRemoteOrientations();
    // A local camera is offered both orientations whatever its source.
    return {Orientation::portrait, Orientation::landscape};
}

std::optional<VrelV2CaptureControls> KavroCameraSettings::controls() const
{
    return m_inputs.remote ? m_router.remoteControls() : m_camera.captureControls();
}

std::optional<VrelV2CameraCapabilities> KavroCameraSettings::capabilities() const
{
    return m_inputs.remote ? m_router.remoteCapabilities() : m_camera.capabilities();
}

QList<KavroSonySettingSnapshot> KavroCameraSettings::sonySettings() const
{
    return m_inputs.remote ? m_router.remoteSonySettings() : m_camera.sonySettings();
}

// With either side busy, refresh disables the picker, the Sony buttons, the controls form and the
// quality box together.
bool KavroCameraSettings::changesAllowed() const
{
    // The service's busy state counts for a remote camera too.
    return !m_camera.isBusy() && !m_router.remoteCaptureID();
}

// Refreshes at once, so the red line shows the sentence without waiting for a change notice.
void KavroCameraSettings::fail(const QString& sentence)
{
    m_message = sentence;
    refresh();
}

// QPointer becomes null when the panel is destroyed, so every handler checks it before touching
// the panel. run does not wait for the task.
void KavroCameraSettings::run(QCoro::Task<void> task, FailureHandler onFailure)
{
    runReporting(std::move(task), QPointer<KavroCameraSettings>(this), std::move(onFailure));
}

void KavroCameraSettings::chooseOrientation(KavroRecordingOrientation orientation)
{
    if (m_inputs.orientationAction) {
        m_inputs.orientationAction(orientation);
        return;
    }
    // A failure becomes the panel's message, but only while the panel still exists; both branches
    // below share this handler.
    const auto onFailure = [](QPointer<KavroCameraSettings> panel, QString sentence) {
        if (panel)
            panel->fail(sentence);
    };
    if (m_inputs.remote) {
        QCoro::Task<void> changing = m_router.setRemoteOrientation(orientation);
        run(std::move(changing), onFailure);
    } else {
        QCoro::Task<void> changing = m_camera.selectOrientation(orientation);
        run(std::move(changing), onFailure);
    }
}

// The quality box has already been reset to the published selection by the time this runs. The box
// therefore moves only when the new capabilities arrive.
void KavroCameraSettings::chooseFormat(const QString& formatID)
{
    if (m_inputs.remote) {
        // The router's error line, which other screens show too.
        const QPointer<KavroCameraSettingsRouter> router(&m_router);
        QCoro::Task<void> changing = m_router.setRemoteFormat(formatID);
        // The panel pointer is ignored here. refresh shows the router's error whenever m_message
        // is empty, so the sentence still reaches the red line.
        run(std::move(changing), [router](QPointer<KavroCameraSettings>, QString sentence) {
            if (router)
                router->setError(sentence);
        });
        return;
    }
    QCoro::Task<void> changing = m_camera.selectFormat(formatID);
    run(std::move(changing), [](QPointer<KavroCameraSettings> panel, QString sentence) {
        if (panel)
            panel->fail(sentence);
    });
}

// Serves both the form's callback and changeControl, so in either case the caller can await the
// change itself.
QCoro::Task<void> KavroCameraSettings::applyControlTask(VrelV2CaptureControlCommand command)
{
    if (m_inputs.remote)
        return m_router.applyRemoteControls(std::move(command));
    // Wrapped so that the form's await ends with the change, and its failure
    // reaches the message instead of the form.
    return runReporting(applyLocalControl(m_camera, std::move(command)), QPointer<KavroCameraSettings>(this),
                        [](QPointer<KavroCameraSettings> panel, QString sentence) {
                            if (panel)
                                panel->fail(sentence);
                        });
}

// The empty handler only swallows a failure. A local failure has already become the message inside
// applyControlTask, and a remote one is the router's to report.
void KavroCameraSettings::changeControl(const VrelV2CaptureControlCommand& command)
{
    QCoro::Task<void> changing = applyControlTask(command);
    run(std::move(changing), [](QPointer<KavroCameraSettings>, QString) {});
}

void KavroCameraSettings::chooseSonyValue(quint16 code, const QByteArray& value)
{
    if (m_inputs.remote) {
        // The router reports its own failures.
        QCoro::Task<void> changing = m_router.sendRemoteControl(code, value);
        run(std::move(changing), [](QPointer<KavroCameraSettings>, QString) {});
        return;
    }
    // A local Sony failure becomes the panel's message.
    QCoro::Task<void> changing = m_camera.applySonySetting(code, value);
    run(std::move(changing), [](QPointer<KavroCameraSettings> panel, QString sentence) {
        if (panel)
            panel->fail(sentence);
    });
}

// Recomputes everything from the current source, in order: the picker, then the section for the
// source, then the message line.
void KavroCameraSettings::refresh()
{
    const bool allowed = changesAllowed();
    const bool sony = sourceName() == QStringLiteral("sony");
    KavroRecordingOrientationPicker::Inputs picker;
    // An orientation supplied by the screen takes precedence over what the camera reports.
    picker.orientation = m_inputs.orientation.value_or(currentOrientation());
    picker.sony = sony;
    picker.supported = offeredOrientations();
    picker.enabled = m_inputs.orientationEnabled && allowed;
    m_picker->setInputs(picker);

    // Only the visible section is refreshed below. The hidden one keeps its old content until the
    // same call that shows it again brings it up to date.
    m_sony->setVisible(sony);
    m_webcam->setVisible(!sony);
    if (sony)
        refreshSony(allowed);
    else
        refreshWebcam(allowed);

    // Example: with no m_message and a router error "Camera busy", the line shows "Camera busy".
    // Once fail has set a message, that message hides the router's error.
    const std::optional<QString> line = m_message ? m_message : m_router.error();
    m_messageLabel->setVisible(line.has_value());
    m_messageLabel->setText(line.value_or(QString()));
}

void KavroCameraSettings::refreshSony(bool allowed)
{
    const QList<KavroSonySettingSnapshot> settings = sonySettings();
    // The first call always rebuilds, because an empty m_sonyShown never equals a pair. After
    // that, the rows are rebuilt only when the settings or the allowed flag differ from what was
    // last drawn.
    const auto shown = std::make_pair(settings, allowed);
    if (m_sonyShown == shown)
        return;
    m_sonyShown = shown;
    // takeAt(0) removes items from the front until it returns null, which empties the layout.
    while (QLayoutItem* item = m_sonyRows->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden now so the old row vanishes at once, while its deletion waits for the event
            // loop.
            widget->hide();
            // Later: this may run inside one of its menu's actions.
            widget->deleteLater();
        }
        // Deleting the layout item does not delete its widget; deleteLater above takes care of
        // that.
        delete item;
    }
    for (const KavroSonySettingSnapshot& setting : settings) {
        auto* row = new QWidget;
        // The object name carries the property code: code 20 gives "sonySetting.20".
        row->setObjectName(QStringLiteral("sonySetting.%1").arg(setting.code));
        auto* rowColumn = new QVBoxLayout(row);
        rowColumn->setContentsMargins(0, 0, 0, 0);
        rowColumn->setSpacing(4);
        // Labels and values come from the camera: plain text that may break anywhere.
        rowColumn->addWidget(kavroNameLabel(setting.label + QStringLiteral(": ") + setting.current,
                                            KavroTextStyle::body));
        // A setting without choices is shown as text only, with no Change button.
        if (!setting.choices.isEmpty()) {
            auto* change = new QToolButton;
            // Button and menu texts read "&" as a mnemonic mark: doubled, it shows as itself.
            change->setText(QStringLiteral("Change ") + QString(setting.label).replace(u'&', QStringLiteral("&&")));
            change->setAccessibleName(QStringLiteral("Change ") + setting.label);
            change->setPopupMode(QToolButton::InstantPopup);
            change->setEnabled(allowed);
            // The menu is a child of the button, so it is destroyed along with the row.
            auto* menu = new QMenu(change);
            for (const KavroSonySettingSnapshot::Choice& choice : setting.choices) {
                QAction* action = menu->addAction(QString(choice.title).replace(u'&', QStringLiteral("&&")));
                // Code and value are copied into the lambda, so the action still sends them after
                // the settings list is replaced.
                connect(action, &QAction::triggered, this,
                        [this, code = setting.code, value = choice.value] { chooseSonyValue(code, value); });
            }
            change->setMenu(menu);
            rowColumn->addWidget(change, 0, Qt::AlignLeft);
        }
        m_sonyRows->addWidget(row);
    }
    m_sonyEmpty->setVisible(settings.isEmpty());
}

// The controls form is created on the first published controls and then kept. Later refreshes
// update it in place and hide it when the controls go away.
void KavroCameraSettings::refreshWebcam(bool allowed)
{
    const std::optional<VrelV2CaptureControls> shownControls = controls();
    if (shownControls && !m_form) {
        m_form = new MacCaptureControlsForm(*shownControls, allowed, [this](VrelV2CaptureControlCommand command) {
            return applyControlTask(std::move(command));
        });
        m_form->setObjectName(QStringLiteral("captureControls"));
        // Index 0 puts the form above the quality row and the caption.
        m_webcamColumn->insertWidget(0, m_form);
    } else if (shownControls && m_form) {
        // Controls are pushed only when they differ, leaving the form untouched on refreshes
        // caused by other changes.
        if (!(m_form->controls() == *shownControls))
            m_form->setControls(*shownControls);
        m_form->setHostEnabled(allowed);
    }
    if (m_form)
        m_form->setVisible(shownControls.has_value());

    const std::optional<VrelV2CameraCapabilities> formats = capabilities();
    m_qualityRow->setVisible(formats.has_value());
    if (formats) {
        // Pairs of label and id. Comparing them with the box's current items avoids clearing the
        // box when nothing changed.
        QList<std::pair<QString, QString>> entries;
        for (const VrelV2CameraCapabilities::Format& format : formats->formats)
            entries.append({format.label(), format.id()});
        QList<std::pair<QString, QString>> current;
        for (int i = 0; i < m_quality->count(); ++i)
            current.append({m_quality->itemText(i), m_quality->itemData(i).toString()});
        // The blocker covers both the refill and the index set, so neither emits index signals.
        const QSignalBlocker blocker(m_quality);
        if (entries != current) {
            m_quality->clear();
            for (const auto& [label, id] : entries)
                m_quality->addItem(label, id);
        }
        // Example: formats with ids "a" and "b" and selection "b" put the box on index 1. An
        // unknown selection gives -1, which leaves nothing selected.
        m_quality->setCurrentIndex(m_quality->findData(formats->selectedFormatID));
    }
    // Enabled follows allowed even while the row is hidden.
    m_quality->setEnabled(allowed);
}

} // namespace kavro
