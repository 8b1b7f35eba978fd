/*
 * Draws the overlay that sits on a live camera preview: the black rounded frame, the masked
 * preview widget, the glass rim, and a glass layer. That layer carries the lens and quality
 * buttons, their two sliding panels, a column of zoom and brightness sliders, and the record area.
 * New inputs arrive through setInputs, and every change funnels into refresh, which sets texts,
 * visibility and enabled state and then calls relayout to place each part by hand from metrics
 * computed for the frame size. Slider moves write a local draft and hand a command to the queue,
 * and the drafts take the camera's values again only in sync, which runs while the overlay is on
 * screen. Format changes run as a coroutine that sets a busy flag and any error, which the quality
 * panel and the message bubble then show.
 */
#include "recording/ui/KavroRecordingCameraHUD.h"

#include "base/Error.h"
#include "camera/KavroCameraPreviewLayout.h"
#include "coordination/KavroCameraLabels.h"
#include "model/CameraSlider.h"
#include "recording/CameraFormats.h"
#include "recording/KavroCapturePresentationPolicy.h"
#include "recording/ui/KavroCameraGlassContainer.h"
#include "recording/ui/KavroCameraGlassSurface.h"
#include "recording/ui/KavroPreviewGlassRim.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QPropertyAnimation>
#include <QtGui/QAccessible>
#include <QtGui/QFontDatabase>
#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include <cmath>

namespace kavro {

namespace {

using Metrics = KavroRecordingCameraHUDMetrics;
// Shorthand used throughout the layout: B is the side of each round button and the height of the
// lens panel, and pad is the inset from the frame's edges.
constexpr qreal B = Metrics::buttonSize;
constexpr qreal pad = Metrics::edgePadding;
// A dynamic property in which a slider carries its shown value text. Its presence also marks the
// slider as a camera slider for the accessibility factory, so SliderBlock sets it, empty, before
// anything else.
const char* const valueTextProperty = "kavroValueText";

QColor white(qreal opacity)
{
    QColor color(Qt::white);
    color.setAlphaF(opacity);
    return color;
}

// The overlay is drawn in the dark scheme with white text, whatever the
// application's appearance, so it reads over any picture.
QPalette overlayPalette(const QPalette& base)
{
    // Starts from the dark palette and forces white on the three text roles, so labels, inputs and
    // buttons over the picture all read the same.
    QPalette palette = KavroAppearance::paletteFor(KavroColorScheme::dark, base);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, Qt::white);
    return palette;
}

// Labels over the camera picture are white, faded where they are secondary.
QLabel* overlayText(QLabel* label, qreal opacity = 1)
{
    // Returns the label so the call can wrap a constructor inline.
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, white(opacity));
    label->setPalette(palette);
    return label;
}

// A scroll area over the picture draws nothing of its own.
void clearScrollArea(QScrollArea* area)
{
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Resizable, so the content widget follows the viewport's size.
    area->setWidgetResizable(true);
    area->setAutoFillBackground(false);
    // Both the viewport and the content widget must stop filling, or they would paint an opaque
    // block over the picture.
    area->viewport()->setAutoFillBackground(false);
    if (area->widget())
        area->widget()->setAutoFillBackground(false); // setWidget turns it on
}

// A surface's widget is larger than its shape by the room its shadow takes.
QRect surfaceGeometry(const QRectF& shape)
{
    // A B×B shape at (pad, pad), with side margin s, top t and bottom b, becomes a rectangle from
    // (pad−s, pad−t) of size (B+2s)×(B+t+b). toAlignedRect rounds outward to whole pixels.
    return shape
        .adjusted(-KavroGlassSurface::shadowMarginSide, -KavroGlassSurface::shadowMarginTop,
                  KavroGlassSurface::shadowMarginSide, KavroGlassSurface::shadowMarginBottom)
        .toAlignedRect();
}

QString zoomText(double value)
{
    // Two decimals and a multiplication sign, so 1.5 reads as 1.50×.
    return QString::asprintf("%.2f", value) + QChar(0x00D7);
}

QString brightnessText(double value)
{
    // The plus flag forces a sign, so 0.5 reads as +0.5 EV and 0 reads as +0.0 EV.
    return QString::asprintf("%+.1f EV", value);
}

// A camera slider reads its value text, not its step, to assistive technology.
class CameraSliderAccessible final : public QAccessibleWidget {
public:
    explicit CameraSliderAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Slider) {}
    QString text(QAccessible::Text t) const override
    {
        // Only the Value text is replaced; the name and the other texts still come from the
        // default widget interface.
        if (t == QAccessible::Value)
            return widget()->property(valueTextProperty).toString();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* cameraSliderAccessibleFactory(const QString&, QObject* object)
{
    // Returns null for anything but a slider carrying the value-text property, so Qt falls back to
    // its other factories and its built-in slider interface.
    auto* slider = qobject_cast<QSlider*>(object);
    if (slider && slider->property(valueTextProperty).isValid())
        return new CameraSliderAccessible(slider);
    return nullptr;
}

// A round button on the glass over the picture: the style's own hover panel
// (a light square) would hide the white symbol, so it draws itself — the
// symbol, a lighter glass circle under the pointer or while pressed, and a
// ring while it has the keyboard focus.
class GlassSymbolButton final : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by one pixel, so the antialiased edge of the circle is not clipped at the widget
        // bounds.
        const QRectF circle = QRectF(rect()).adjusted(1, 1, -1, -1);
        // A pressed button draws 0.30 white and a hovered one 0.18; a disabled button draws
        // neither.
        if (isEnabled() && (isDown() || underMouse())) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(white(isDown() ? 0.30 : 0.18));
            painter.drawEllipse(circle);
        }
        // The focus ring is inset one more pixel, so its 2-pixel pen stays inside the widget.
        if (hasFocus()) {
            painter.setPen(QPen(white(0.9), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawEllipse(circle.adjusted(1, 1, -1, -1));
        }
        const QSize size = iconSize();
        const QRect place(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        icon().paint(&painter, place, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }
};

QToolButton* symbolButton(const QString& objectName)
{
    auto* button = new GlassSymbolButton;
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    // WA_Hover makes the widget repaint on enter and leave, which the hover circle in paintEvent
    // needs.
    button->setAttribute(Qt::WA_Hover);
    button->setFixedSize(int(B), int(B));
    button->setIconSize(QSize(19, 19));
    // Tab focus only: a click does not pull the keyboard focus onto the button.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

void setSymbolButton(QToolButton* button, const QString& symbol, const QString& text)
{
    // Called at construction and again on each refresh, so the lens button's symbol and name
    // switch with the panel.
    button->setIcon(kavroSymbol(symbol, Qt::white));
    button->setAccessibleName(text);
    button->setToolTip(text);
}

// One lens of the camera: its title over its plain words, on a bright capsule
// when it is the lens in use.
class LensChip final : public QAbstractButton {
public:
    LensChip(const QString& title, const QString& plainWords, bool selected, QWidget* parent)
        : QAbstractButton(parent), m_selected(selected)
    {
        setAccessibleName(QStringLiteral("Select %1, %2").arg(title, plainWords));
        setToolTip(title + QStringLiteral(", ") + plainWords);
        setCheckable(true);
        setChecked(selected); // the chip of the lens in use reads as selected
        // B − 8 tall, so with the row's 4-pixel top and bottom margins the chip fits exactly in
        // the B-tall lens panel.
        setFixedHeight(int(B - 8));
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(10, 0, 10, 0);
        stack->setSpacing(1);
        // The stretches above and below centre the two lines within the chip's fixed height.
        stack->addStretch(1);
        QFont titleFont = kavroFont(KavroTextStyle::caption, font(), true);
        QFont wordsFont = font();
        wordsFont.setPixelSize(9);
        // Names can come from another device: one line each, plain text, cut
        // with an ellipsis so one long name cannot crowd out the others.
        for (const auto& [text, chosen, opacity] :
             {std::tuple {title, titleFont, 1.0}, std::tuple {plainWords, wordsFont, 0.75}}) {
            auto* label = new QLabel;
            label->setTextFormat(Qt::PlainText);
            label->setFont(chosen);
            label->setText(QFontMetrics(chosen).elidedText(text, Qt::ElideRight, 160));
            label->setAlignment(Qt::AlignHCenter);
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            QPalette palette = label->palette();
            palette.setColor(QPalette::WindowText, white(opacity));
            label->setPalette(palette);
            stack->addWidget(label);
        }
        stack->addStretch(1);
        // The chip toggles nothing itself: the camera's read-back decides.
        connect(this, &QAbstractButton::toggled, this, [this] {
            // A click flips the check state, and this puts it back to the selection given at
            // construction. A chip therefore changes only when rebuildLensChips makes new chips
            // from the camera's controls.
            if (isChecked() != m_selected)
                setChecked(m_selected);
        });
    }

    // The width comes from the two labels plus the 10-pixel side margins; the height matches
    // setFixedHeight.
    QSize sizeHint() const override { return QSize(layout()->sizeHint().width(), int(B - 8)); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        // An unselected chip draws no background: only its white text shows on the panel's glass.
        if (!m_selected)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect());
        // A radius of half the height makes the rectangle a capsule.
        painter.fillPath(continuousRoundedRect(shape, shape.height() / 2), white(0.24));
    }

private:
    bool m_selected;
};

} // namespace

// A slider of a camera setting on its glass block: the symbol, the value
// text and the slider, standing when the block is tall enough, lying under a
// small header otherwise.
class KavroRecordingCameraHUD::SliderBlock final : public KavroCameraGlassSurface {
public:
    SliderBlock(const QString& title, const QString& symbol, QWidget* parent)
        : KavroCameraGlassSurface(24, nullptr, parent), m_symbol(symbol)
    {
        // For example "Zoom" becomes kavro.camera.zoom, the slider's object name.
        const QString identifier = QStringLiteral("kavro.camera.") + title.toLower();
        // Marked before anything can ask for its accessible interface, which
        // is made once and kept.
        slider = new QSlider(Qt::Vertical);
        slider->setProperty(valueTextProperty, QString());
        slider->setParent(this);
        slider->setObjectName(identifier);
        slider->setAccessibleName(title);
        // Integer positions run from 0 to sliderSteps; the overlay divides by sliderSteps to get a
        // position between 0 and 1.
        slider->setRange(0, sliderSteps);
        m_symbolLabel = new QLabel(this);
        m_symbolLabel->setAccessibleName(QString());
        m_value = new QLabel(this);
        m_value->setTextFormat(Qt::PlainText);
        m_value->setAlignment(Qt::AlignCenter);
        overlayText(m_value);
        // A fixed-width font keeps the value text from shifting as its digits change.
        QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        digits.setBold(true);
        m_value->setFont(digits);
    }

    void setValueText(const QString& text)
    {
        m_value->setText(text);
        // Also stored on the slider, where CameraSliderAccessible reads it as the Value text.
        slider->setProperty(valueTextProperty, text);
        // Sent only while an assistive technology is active.
        if (QAccessible::isActive()) {
            QAccessibleValueChangeEvent event(slider, text);
            QAccessible::updateAccessibility(&event);
        }
    }

    QString valueText() const { return m_value->text(); }

    // Lays the block out for its length L (the widget is placed by the overlay).
    void setLength(double length, bool shortLayout, double standing)
    {
        const QRectF shape(shadowMarginSide, shadowMarginTop, Metrics::sliderBlockWidth, length);
        QFont valueFont = m_value->font();
        int symbolSize;
        if (shortLayout) {
            symbolSize = 9;
            valueFont.setPixelSize(9);
            slider->setOrientation(Qt::Horizontal);
            const qreal headerHeight = 12;
            // Header 12, gap 3 and slider 20 make 35 points. In a block 60 long the row starts
            // 12.5 below the shape's top, and never less than 4 below it.
            const qreal total = headerHeight + 3 + 20;
            const qreal top = shape.top() + std::max<qreal>(4, (shape.height() - total) / 2);
            // Header row: symbol and value side by side, centred.
            m_value->setFont(valueFont);
            // The value is as wide as its text plus 2, but no wider than what the block leaves
            // beside the 9-point symbol and its gaps.
            const int valueWidth = std::min(int(shape.width()) - symbolSize - 3 - 4,
                                            m_value->fontMetrics().horizontalAdvance(m_value->text()) + 2);
            const int rowWidth = symbolSize + 3 + valueWidth;
            // The symbol and the value are centred together as a single row.
            const int left = int(shape.center().x() - rowWidth / 2.0);
            m_symbolLabel->setGeometry(left, int(top + 1.5), symbolSize, symbolSize);
            m_value->setGeometry(left + symbolSize + 3, int(top), valueWidth, int(headerHeight));
            slider->setGeometry(int(shape.center().x() - 22), int(top + headerHeight + 3), 44, 20);
        } else {
            symbolSize = 12;
            valueFont.setPixelSize(11);
            m_value->setFont(valueFont);
            slider->setOrientation(Qt::Vertical); // its maximum at the top
            const qreal valueHeight = 14;
            // Symbol 12, gap 5, value 14, gap 5, then the standing slider length: with standing
            // 100 that is 136, centred with at least 8 above it.
            const qreal total = symbolSize + 5 + valueHeight + 5 + standing;
            const qreal top = shape.top() + std::max<qreal>(8, (shape.height() - total) / 2);
            m_symbolLabel->setGeometry(int(shape.center().x() - symbolSize / 2.0), int(top), symbolSize, symbolSize);
            m_value->setGeometry(int(shape.left() + 2), int(top + symbolSize + 5), int(shape.width() - 4),
                                 int(valueHeight));
            slider->setGeometry(int(shape.center().x() - 14), int(top + symbolSize + 5 + valueHeight + 5), 28,
                                int(standing));
        }
        // Redrawn at the size chosen above and the current device pixel ratio each time the block
        // is laid out.
        m_symbolLabel->setPixmap(kavroSymbolPixmap(m_symbol, QSize(symbolSize, symbolSize), Qt::white,
                                                   devicePixelRatioF()));
    }

    // Public so the overlay can connect to it and set its value directly.
    QSlider* slider;

private:
    QString m_symbol;
    QLabel* m_symbolLabel;
    QLabel* m_value;
};

// The Record/Stop control: a bright disc with a ring and the glyph of the
// state — a red dot when ready, a red square while recording, the state's
// symbol otherwise.
class KavroRecordingCameraHUD::RecordButton final : public QAbstractButton {
public:
    explicit RecordButton(QWidget* parent) : QAbstractButton(parent)
    {
        setObjectName(QStringLiteral("kavro.camera.record"));
        setFocusPolicy(Qt::TabFocus);
    }

    // Called by refresh with the effective state and the metrics' record size. It fixes the widget
    // to that square, updates the accessible name and tooltip, and repaints.
    void setLook(KavroRecordingActionState state, qreal size)
    {
        m_state = state;
        m_size = size;
        const QString title = KavroCapturePresentationPolicy::title(state);
        setAccessibleName(title);
        setToolTip(title);
        setFixedSize(int(size), int(size));
        update();
    }

    KavroRecordingActionState state() const { return m_state; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The reduced opacity dims every layer drawn below, including the glyph.
        if (!isEnabled())
            painter.setOpacity(0.45);
        const QPointF centre = QRectF(rect()).center();
        // With R 74 the disc has radius 37, the ring 33.5 and the ready dot 29. The recording
        // square is a fixed 28 with corner radius 6, whatever R is.
        const qreal R = m_size;
        painter.setPen(Qt::NoPen);
        painter.setBrush(white(0.18));
        painter.drawEllipse(centre, R / 2, R / 2);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(white(0.85), 2));
        painter.drawEllipse(centre, (R - 7) / 2, (R - 7) / 2);
        painter.setPen(Qt::NoPen);
        const QColor red = colors::red(KavroColorScheme::dark);
        if (m_state == KavroRecordingActionState::ready) {
            painter.setBrush(red);
            painter.drawEllipse(centre, (R - 16) / 2, (R - 16) / 2);
        } else if (m_state == KavroRecordingActionState::recording) {
            painter.fillPath(continuousRoundedRect(QRectF(centre.x() - 14, centre.y() - 14, 28, 28), 6), red);
        } else {
            // The recover state is tinted orange; every other state's symbol is drawn in white at
            // 0.8.
            const QColor tint = m_state == KavroRecordingActionState::recover ? colors::orange(KavroColorScheme::dark)
                                                                               : white(0.8);
            const QPixmap glyph = kavroSymbolPixmap(KavroCapturePresentationPolicy::icon(m_state), QSize(26, 26),
                                                    tint, devicePixelRatioF());
            painter.drawPixmap(QPointF(centre.x() - 13, centre.y() - 13), glyph);
        }
    }

private:
    // Defaults that hold until the first setLook, which refresh calls at the end of construction.
    KavroRecordingActionState m_state = KavroRecordingActionState::ready;
    qreal m_size = 74;
};

// Without a preview widget the HUD makes an empty one, so relayout can always place and mask
// m_preview.
KavroRecordingCameraHUD::KavroRecordingCameraHUD(Inputs inputs, Operations operations, QWidget* preview,
                                                 QWidget* parent, std::shared_ptr<KavroRecordingSleeper> sleeper)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
    , m_operations(std::move(operations))
    , m_commands(new KavroCameraHUDCommandQueue(std::move(sleeper), this))
    , m_preview(preview ? preview : new QWidget)
{
    // Installed once per process, by the first HUD constructed: the function-local static runs its
    // lambda only once.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(cameraSliderAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    // The width expands; the height follows hasHeightForWidth and heightForWidth.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Parented to the HUD, so Qt deletes it along with the HUD.
    m_preview->setParent(this);
    m_rim = new KavroPreviewGlassRim(this);
    m_layer = new KavroCameraGlassContainer(Qt::Vertical, this);
    // The layer's children inherit this palette unless they set their own.
    m_layer->setPalette(overlayPalette(palette()));
    m_layer->setAutoFillBackground(false);
    if (QLayout* own = m_layer->layout())
        own->setEnabled(false); // every part is placed by relayout()

    // Top row.
    m_lensButton = symbolButton(QStringLiteral("kavro.camera.lens"));
    m_lensButtonSurface = new KavroCameraGlassSurface(B / 2, nullptr, m_layer);
    m_lensButton->setParent(m_lensButtonSurface);
    m_qualityButton = symbolButton(QStringLiteral("kavro.camera.quality"));
    m_qualityButtonSurface = new KavroCameraGlassSurface(B / 2, nullptr, m_layer);
    m_qualityButton->setParent(m_qualityButtonSurface);
    setSymbolButton(m_qualityButton, QStringLiteral("video.badge.ellipsis"),
                    QStringLiteral("Recording quality and frame rate"));
    // Each button closes the other panel before toggling its own, so these two buttons leave at
    // most one panel open.
    connect(m_lensButton, &QToolButton::clicked, this, [this] {
        setQualityOpen(false);
        setSettingsOpen(!m_settingsOpen);
    });
    connect(m_qualityButton, &QToolButton::clicked, this, [this] {
        setSettingsOpen(false);
        setQualityOpen(!m_qualityOpen);
    });

    // Lens panel: a row of chips that scrolls sideways.
    m_lensPanel = new KavroCameraGlassSurface(B / 2, nullptr, m_layer);
    m_lensPanel->setObjectName(QStringLiteral("kavro.camera.lenses"));
    m_lensScroll = new QScrollArea(m_lensPanel);
    m_lensChips = new QWidget;
    auto* chipRow = new QHBoxLayout(m_lensChips);
    chipRow->setContentsMargins(4, 4, 4, 4);
    chipRow->setSpacing(4);
    // Made once and kept across chip rebuilds; rebuildLensChips re-adds it whenever there are no
    // controls.
    m_connectCamera = overlayText(kavroLabel(QStringLiteral("Connect camera"), KavroTextStyle::caption));
    m_connectCamera->setContentsMargins(12, 0, 12, 0);
    m_lensScroll->setWidget(m_lensChips);
    clearScrollArea(m_lensScroll);
    // Stays hidden until placePanel opens it.
    m_lensPanel->hide();

    // Quality panel: a column that scrolls when the overlay is short.
    m_qualityPanel = new QScrollArea(m_layer);
    m_qualityPanel->setObjectName(QStringLiteral("kavro.camera.qualityPanel"));
    // Made without a parent; setWidget below moves it into the scroll area.
    m_qualitySurface = new KavroCameraGlassSurface(20);
    m_qualityContent = new QWidget(m_qualitySurface);
    auto* surfaceLayout = new QVBoxLayout(m_qualitySurface);
    surfaceLayout->setContentsMargins(14, 14, 14, 14);
    surfaceLayout->addWidget(m_qualityContent);
    surfaceLayout->addStretch(1);
    m_qualityPanel->setWidget(m_qualitySurface);
    clearScrollArea(m_qualityPanel);
    m_qualityPanel->hide();

    // Adjustment column.
    m_column = new QWidget(m_layer);
    m_zoom = new SliderBlock(QStringLiteral("Zoom"), QStringLiteral("plus.magnifyingglass"), m_column);
    m_brightness = new SliderBlock(QStringLiteral("Brightness"), QStringLiteral("sun.max.fill"), m_column);
    const auto connectSlider = [this](SliderBlock* block, bool zoom) {
        // While a thumb is held, sync leaves the drafts alone, so camera read-backs cannot move
        // it.
        connect(block->slider, &QSlider::sliderPressed, this, [this] { m_dragging = true; });
        connect(block->slider, &QSlider::sliderReleased, this, [this] { m_dragging = false; });
        // Every movement the user makes (drag, keys, clicks on the groove):
        // the draft takes the value at once and the queue gets it.
        connect(block->slider, &QSlider::actionTriggered, this, [this, block, zoom](int) {
            // The thumb's place as a share of the range, for example 0.5 at mid-travel.
            // cameraSliderValue maps this into the bounds, with zoom passed as its flag.
            const double position = double(block->slider->sliderPosition()) / sliderSteps;
            const auto bounds = zoom ? zoomBounds() : brightnessBounds();
            // Without bounds or controls the move is ignored and the draft is left as it was.
            if (!bounds || !m_inputs.controls)
                return;
            const double value = cameraSliderValue(position, zoom, bounds->first, bounds->second);
            if (zoom) {
                m_draftZoom = value;
                // Zoom is sent as a capture-control command addressed to the current device;
                // brightness goes to the queue as an exposure-bias adjustment.
                if (m_inputs.controlsEnabled)
                    m_commands->enqueue(VrelV2CaptureControlCommand {m_inputs.controls->device.id,
                                                                     VrelV2CaptureControlCommand::Setting::zoom(value)},
                                        m_operations.applyControl);
            } else {
                m_draftBrightness = value;
                m_commands->enqueue(KavroCameraAdjustment::exposureBias, value, m_operations.applyControl);
            }
            // Refreshes the value text and the layout, but not the thumb being dragged: refresh
            // skips a slider that is down.
            refresh();
        });
    };
    connectSlider(m_zoom, true);
    connectSlider(m_brightness, false);

    // Record area: the message, the record control and the status caption.
    m_recordArea = new QWidget(m_layer);
    auto* recordStack = new QVBoxLayout(m_recordArea);
    recordStack->setContentsMargins(0, 0, 0, 0);
    recordStack->setSpacing(6);
    m_message = overlayText(kavroNameLabel(QString(), KavroTextStyle::caption));
    m_message->setObjectName(QStringLiteral("kavro.camera.message"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setContentsMargins(10 - 4, 10 - 4, 10 - 4, 10 - 4);
    m_messageSurface = new KavroCameraGlassSurface(14, m_message);
    recordStack->addWidget(m_messageSurface, 0, Qt::AlignHCenter);
    auto* buttonSurface = new KavroCameraGlassSurface(40);
    auto* buttonLayout = new QVBoxLayout(buttonSurface);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    m_recordButton = new RecordButton(buttonSurface);
    buttonLayout->addWidget(m_recordButton);
    // The click is forwarded only if the caller supplied a record operation.
    connect(m_recordButton, &QAbstractButton::clicked, this, [this] {
        if (m_operations.recordAction)
            m_operations.recordAction();
    });
    recordStack->addWidget(buttonSurface, 0, Qt::AlignHCenter);
    m_caption = overlayText(kavroLabel(QString(), KavroTextStyle::caption));
    m_caption->setObjectName(QStringLiteral("kavro.camera.status"));
    QFont captionFont = m_caption->font();
    captionFont.setWeight(QFont::Medium);
    m_caption->setFont(captionFont);
    m_caption->setAlignment(Qt::AlignCenter);
    m_caption->setContentsMargins(8 - 2, 5 - 2, 8 - 2, 5 - 2);
    m_captionSurface = new KavroCameraGlassSurface(8, m_caption);
    recordStack->addWidget(m_captionSurface, 0, Qt::AlignHCenter);

    // Both panels slide by animating their geometry.
    for (QPropertyAnimation** animation : {&m_lensAnimation, &m_qualityAnimation}) {
        *animation = new QPropertyAnimation(this);
        (*animation)->setPropertyName("geometry");
        // A spring of response 0.24 s and damping 0.85 barely overshoots: an
        // ease-out of about its settling time looks the same.
        (*animation)->setDuration(300);
        (*animation)->setEasingCurve(QEasingCurve::OutCubic);
    }
    m_lensAnimation->setTargetObject(m_lensPanel);
    m_qualityAnimation->setTargetObject(m_qualityPanel);
    // The flag is read when the animation ends, so a closing panel is hidden only after it has
    // folded up.
    connect(m_lensAnimation, &QPropertyAnimation::finished, this, [this] { m_lensPanel->setVisible(m_settingsOpen); });
    // The chips' scroll view is placed by hand: it follows the panel while
    // the panel unfolds, or it keeps the folded size and shows nothing.
    connect(m_lensAnimation, &QVariantAnimation::valueChanged, this,
            [this] { m_lensScroll->setGeometry(QRectF(m_lensPanel->shapeRect()).toRect()); });
    connect(m_qualityAnimation, &QPropertyAnimation::finished, this,
            [this] { m_qualityPanel->setVisible(m_qualityOpen); });

    // Any queue change (applying, error, drop) goes through queueChanged, which may resync and
    // always refreshes.
    connect(m_commands, &KavroCameraHUDCommandQueue::changed, this, &KavroRecordingCameraHUD::queueChanged);
    // An appearance change repaints the black frame and the rim.
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, [this] { update(); });

    // Builds the initial panel contents; refresh then sets the states and lays everything out.
    rebuildLensChips();
    rebuildQualityPanel();
    refresh();
}

KavroRecordingCameraHUD::~KavroRecordingCameraHUD() = default;

KavroRecordingActionState KavroRecordingCameraHUD::effectiveState() const
{
    // An explicit record state wins; otherwise the recording flag picks recording or ready.
    if (m_inputs.recordState)
        return *m_inputs.recordState;
    return m_inputs.recording ? KavroRecordingActionState::recording : KavroRecordingActionState::ready;
}

std::optional<QString> KavroRecordingCameraHUD::message() const
{
    // A queue error hides a format error until the queue's error clears.
    if (m_commands->error())
        return m_commands->error();
    return m_formatError;
}

bool KavroRecordingCameraHUD::isAnimating() const
{
    // True while either panel is sliding.
    return m_lensAnimation->state() == QAbstractAnimation::Running ||
           m_qualityAnimation->state() == QAbstractAnimation::Running;
}

bool KavroRecordingCameraHUD::reduceMotion() const
{
    return KavroAppearance::shared().reduceMotion();
}

std::optional<std::pair<double, double>> KavroRecordingCameraHUD::zoomBounds() const
{
    if (!m_inputs.controls || !m_inputs.controls->zoomRange)
        return std::nullopt;
    const auto& range = *m_inputs.controls->zoomRange;
    // Rejects infinite, NaN, empty or inverted ranges: a range from 1 to 1 gives nothing, and the
    // zoom slider is hidden.
    if (!std::isfinite(range.minimum) || !std::isfinite(range.maximum) || !(range.maximum > range.minimum))
        return std::nullopt;
    return std::make_pair(range.minimum, range.maximum);
}

std::optional<std::pair<double, double>> KavroRecordingCameraHUD::brightnessBounds() const
{
    if (!m_inputs.controls)
        return std::nullopt;
    return exposureBiasRange(*m_inputs.controls);
}

// Looks the selected format up by id among the listed formats; gives nothing if that id is not
// listed.
std::optional<VrelV2CameraCapabilities::Format> KavroRecordingCameraHUD::selectedFormat() const
{
    if (!m_inputs.capabilities)
        return std::nullopt;
    for (const auto& format : m_inputs.capabilities->formats)
        if (format.id() == m_inputs.capabilities->selectedFormatID)
            return format;
    return std::nullopt;
}

// Keeps the queue and the drafts in step with the camera: the drafts take the
// camera's values only while no drag runs and no change is in flight, so the
// thumb never jumps back under the user's finger.
void KavroRecordingCameraHUD::sync()
{
    // The queue is synced first with the current controls and source, so applying() below reflects
    // the new inputs.
    m_commands->sync(m_inputs.controls, m_inputs.sourceID);
    if (m_inputs.controls && !m_dragging && !m_commands->applying()) {
        m_draftZoom = m_inputs.controls->zoom;
        m_draftBrightness = m_inputs.controls->bias;
    }
}

void KavroRecordingCameraHUD::setInputs(Inputs next)
{
    // The previous inputs are kept so each part is rebuilt only when its own input changed.
    const Inputs previous = std::exchange(m_inputs, std::move(next));
    const bool controlsChanged = previous.controls != m_inputs.controls;
    if (previous.capabilities != m_inputs.capabilities)
        rebuildQualityPanel();
    if (controlsChanged)
        rebuildLensChips();
    // Drafts and panels are touched only while the overlay is on screen; showEvent runs sync on
    // the first show.
    if (m_appeared) {
        // A new source closes both panels and resyncs; a change of controls alone only resyncs.
        if (previous.sourceID != m_inputs.sourceID) {
            sync();
            setSettingsOpen(false);
            setQualityOpen(false);
        } else if (controlsChanged) {
            sync();
        }
        // Starting to record closes the quality panel, whose choices are then disabled.
        if (!previous.recording && m_inputs.recording)
            setQualityOpen(false);
    }
    // heightForWidth depends on these two, so the parent layout is told to ask again.
    if (previous.aspectRatio != m_inputs.aspectRatio || previous.maximumHeight != m_inputs.maximumHeight)
        updateGeometry();
    rebuildQualityPanel(); // its notes and enabled state follow `recording` and the flags
    refresh();
}

void KavroRecordingCameraHUD::queueChanged()
{
    // Resyncs only when the applying flag flips, for example when an in-flight command finishes,
    // so the drafts return to the camera's values.
    if (m_commands->applying() != m_lastApplying) {
        m_lastApplying = m_commands->applying();
        if (m_appeared)
            sync();
    }
    refresh();
}

void KavroRecordingCameraHUD::setSettingsOpen(bool open)
{
    // No relayout or refresh when the flag is already at that value.
    if (m_settingsOpen == open)
        return;
    m_settingsOpen = open;
    relayout();
    refresh();
}

void KavroRecordingCameraHUD::setQualityOpen(bool open)
{
    if (m_qualityOpen == open)
        return;
    m_qualityOpen = open;
    relayout();
    refresh();
}

void KavroRecordingCameraHUD::chooseResolution(const QString& resolutionKey)
{
    const auto selected = selectedFormat();
    if (!selected)
        return;
    // The current frame rate is passed along so the choice can take it into account; no match
    // means no change.
    if (const auto choice = cameraFormatChoice(m_inputs.capabilities->formats, resolutionKey, selected->fps))
        applyFormat(choice->id());
}

void KavroRecordingCameraHUD::chooseFrameRate(qint32 fps)
{
    const auto selected = selectedFormat();
    if (!selected)
        return;
    const QString key = cameraResolutionKey(*selected);
    for (const auto& format : m_inputs.capabilities->formats) {
        // Needs the same resolution key and exactly that rate; if no format matches, nothing
        // happens.
        if (cameraResolutionKey(format) == key && format.fps == fps) {
            applyFormat(format.id());
            return;
        }
    }
}

void KavroRecordingCameraHUD::applyFormat(const QString& formatID)
{
    // One change at a time: a call while busy, without reconfiguration, or without an operation is
    // dropped.
    if (!m_inputs.canReconfigure || m_formatBusy || !m_operations.applyFormat)
        return;
    // Busy is set and the old error cleared before the rebuild, so the panel shows the busy row
    // right away.
    m_formatBusy = true;
    m_formatError.reset();
    rebuildQualityPanel();
    refresh();
    // The task is started and not awaited here; it reports back through the QPointer.
    runFormat(QPointer<KavroRecordingCameraHUD>(this), m_operations.applyFormat, formatID);
}

QCoro::Task<void> KavroRecordingCameraHUD::runFormat(QPointer<KavroRecordingCameraHUD> hud,
                                                     std::function<QCoro::Task<void>(QString)> operation,
                                                     QString formatID)
{
    std::optional<QString> failure;
    try {
        QCoro::Task<void> applying = operation(formatID);
        co_await std::move(applying);
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception& error) {
        failure = QString::fromLocal8Bit(error.what());
    } catch (...) {
        failure = QStringLiteral("The camera could not switch to this format.");
    }
    // The HUD may be gone by the time the camera answers; the QPointer is then null and nothing is
    // touched.
    if (!hud)
        co_return;
    // On success failure is empty, so the earlier error is cleared here.
    hud->m_formatError = failure;
    hud->m_formatBusy = false;
    hud->rebuildQualityPanel();
    hud->refresh();
}

void KavroRecordingCameraHUD::rebuildLensChips()
{
    auto* row = static_cast<QHBoxLayout*>(m_lensChips->layout());
    // Empties the row, stretches included, before rebuilding it.
    while (QLayoutItem* item = row->takeAt(0)) {
        // The Connect camera label is only taken out of the layout, never deleted.
        if (QWidget* widget = item->widget(); widget && widget != m_connectCamera) {
            // Out of the tree at once; deleted later, since its own click may
            // have led here.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    m_connectCamera->setParent(m_lensChips);
    m_connectCamera->setVisible(!m_inputs.controls);
    // The stretches added before and after the chips centre them in the row.
    row->addStretch(1);
    if (!m_inputs.controls) {
        row->addWidget(m_connectCamera);
    } else {
        for (const auto& device : m_inputs.controls->availableDevices) {
            const auto [title, plainWords] = cameraLensLabel(device);
            // Selected when the chip's device id equals the current device's id.
            auto* chip = new LensChip(title, plainWords, device.id == m_inputs.controls->device.id, m_lensChips);
            chip->setObjectName(QStringLiteral("kavro.camera.lens.") + device.id);
            const QString id = device.id;
            // The id is copied into the lambda, since the device entry goes out of scope after
            // this loop.
            connect(chip, &QAbstractButton::clicked, this, [this, id] {
                // Checked again at click time, since the inputs may have changed since the chip
                // was made.
                if (!m_inputs.controlsEnabled || !m_inputs.controls)
                    return;
                m_commands->enqueue(VrelV2CaptureControlCommand {m_inputs.controls->device.id,
                                                                 VrelV2CaptureControlCommand::Setting::selectDevice(id)},
                                    m_operations.applyControl);
            });
            row->addWidget(chip);
        }
    }
    row->addStretch(1);
}

void KavroRecordingCameraHUD::rebuildQualityPanel()
{
    // Deleting the layout does not delete its widgets, so the direct children are deleted next.
    delete m_qualityContent->layout();
    const auto children = m_qualityContent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children)
        delete child;
    // Cleared because their combo boxes were just deleted; they stay null when no format is
    // selected.
    m_resolutionPicker = nullptr;
    m_frameRatePicker = nullptr;

    auto* stack = new QVBoxLayout(m_qualityContent);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    auto* heading = overlayText(
        kavroLabel(QStringLiteral("Recording quality"), KavroTextStyle::subheadline, KavroTextTone::primary, true));
    stack->addWidget(heading);
    const auto faded = [](QLabel* label) { return overlayText(label, 0.7); };
    const auto selected = selectedFormat();
    // With no selected format the panel shows only the heading and one note.
    if (!selected) {
        auto* note = faded(kavroLabel(QStringLiteral("Connect the camera to read its supported formats."),
                                      KavroTextStyle::caption));
        note->setWordWrap(true);
        stack->addWidget(note);
        return;
    }
    const QList<VrelV2CameraCapabilities::Format>& formats = m_inputs.capabilities->formats;
    const QString selectedKey = cameraResolutionKey(*selected);

    auto* pickers = new QGridLayout;
    pickers->setHorizontalSpacing(8);
    pickers->setVerticalSpacing(8);
    m_resolutionPicker = new QComboBox;
    m_resolutionPicker->setObjectName(QStringLiteral("kavro.camera.quality"));
    m_resolutionPicker->setAccessibleName(QStringLiteral("Quality"));
    // One option per resolution, the widest first.
    QList<VrelV2CameraCapabilities::Format> firsts;
    // One group per resolution; the first format of each group names the option.
    const auto groups = cameraFormatsByResolution(formats);
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        firsts.append(it.value().first());
    // Widest first, for example 1920 before 1280. The stable sort keeps the groups' own order
    // among equal widths.
    std::stable_sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.width > b.width; });
    for (const auto& format : firsts)
        m_resolutionPicker->addItem(cameraResolutionLabel(format.width, format.height), cameraResolutionKey(format));
    // If the key is not found the index is −1, which leaves the picker with no current item.
    m_resolutionPicker->setCurrentIndex(m_resolutionPicker->findData(selectedKey));
    m_frameRatePicker = new QComboBox;
    m_frameRatePicker->setObjectName(QStringLiteral("kavro.camera.frameRate"));
    m_frameRatePicker->setAccessibleName(QStringLiteral("Frame rate"));
    // Only the rates offered at the selected resolution.
    for (qint32 fps : cameraFrameRates(formats, selectedKey))
        m_frameRatePicker->addItem(QString::asprintf("%d fps", fps), fps);
    m_frameRatePicker->setCurrentIndex(m_frameRatePicker->findData(selected->fps));
    // A choice asks the camera; the pickers keep showing the camera's format
    // until new capabilities say it changed.
    connect(m_resolutionPicker, &QComboBox::activated, this, [this](int index) {
        const QString key = m_resolutionPicker->itemData(index).toString();
        // Deferred until after the signal returns, because a rebuild deletes the combo that is
        // emitting it. The rebuild also puts the picker back on the camera's current format.
        QMetaObject::invokeMethod(this, [this] { rebuildQualityPanel(); }, Qt::QueuedConnection);
        chooseResolution(key);
    });
    connect(m_frameRatePicker, &QComboBox::activated, this, [this](int index) {
        const qint32 fps = m_frameRatePicker->itemData(index).toInt();
        QMetaObject::invokeMethod(this, [this] { rebuildQualityPanel(); }, Qt::QueuedConnection);
        chooseFrameRate(fps);
    });
    pickers->addWidget(overlayText(kavroLabel(QStringLiteral("Quality"), KavroTextStyle::caption)), 0, 0);
    pickers->addWidget(m_resolutionPicker, 0, 1);
    pickers->addWidget(overlayText(kavroLabel(QStringLiteral("Frame rate"), KavroTextStyle::caption)), 1, 0);
    pickers->addWidget(m_frameRatePicker, 1, 1);
    pickers->setColumnStretch(1, 1);
    stack->addLayout(pickers);

    // For example "1920 × 1080 · 30 fps".
    auto* summary = faded(kavroLabel(QString::asprintf("%d × %d · %d fps", selected->width, selected->height,
                                                       selected->fps),
                                     KavroTextStyle::caption));
    summary->setObjectName(QStringLiteral("kavro.camera.formatSummary"));
    summary->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    stack->addWidget(summary);
    if (m_inputs.recording) {
        auto* note = faded(kavroLabel(QStringLiteral("Stop recording to change quality or frame rate."),
                                      KavroTextStyle::caption));
        note->setWordWrap(true);
        stack->addWidget(note);
    }
    if (m_formatBusy) {
        auto* busyRow = new QHBoxLayout;
        auto* spinner = new QProgressBar;
        // A range of 0 to 0 makes the bar a busy indicator with no value.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(28, 6);
        busyRow->addWidget(spinner);
        busyRow->addWidget(overlayText(kavroLabel(QStringLiteral("Applying format…"), KavroTextStyle::caption)), 1);
        stack->addLayout(busyRow);
    }
}

void KavroRecordingCameraHUD::refresh()
{
    const KavroRecordingActionState state = effectiveState();
    const bool applying = m_commands->applying();

    setSymbolButton(m_lensButton, m_settingsOpen ? QStringLiteral("xmark") : QStringLiteral("camera.aperture"),
                    m_settingsOpen ? QStringLiteral("Close lens choices") : QStringLiteral("Choose lens"));
    // Chips are clickable only while reconfiguration is allowed and no command is being applied.
    for (auto* chip : m_lensChips->findChildren<LensChip*>())
        chip->setEnabled(m_inputs.canReconfigure && !applying);
    // Disabling the surface disables both pickers inside it.
    m_qualitySurface->setEnabled(m_inputs.canReconfigure && !m_formatBusy && !applying);

    // Sliders: shown where the camera offers them, at the draft value.
    const auto zoom = zoomBounds();
    const auto brightness = brightnessBounds();
    m_zoom->setVisible(bool(zoom));
    m_brightness->setVisible(bool(brightness));
    for (auto [block, bounds, logarithmic, value, text] :
         {std::tuple {m_zoom, zoom, true, m_draftZoom, zoomText(m_draftZoom)},
          std::tuple {m_brightness, brightness, false, m_draftBrightness, brightnessText(m_draftBrightness)}}) {
        block->setValueText(text);
        // Skipped while the thumb is held, so the user's own position wins.
        if (bounds && !block->slider->isSliderDown()) {
            // Keeps this programmatic set from reaching any listener of the slider's value
            // signals.
            const QSignalBlocker quiet(block->slider);
            // The draft is mapped back to a 0–1 position (logarithmic for zoom), scaled by
            // sliderSteps and rounded to the nearest step.
            block->slider->setValue(
                int(std::lround(cameraSliderPosition(value, logarithmic, bounds->first, bounds->second) * sliderSteps)));
        }
    }
    m_column->setEnabled(m_inputs.controlsEnabled);
    // The quality panel always covers the column; the lens panel covers it only in the compact
    // layout, where it drops below the top row.
    const bool covered = m_qualityOpen || (m_metrics.compact && m_settingsOpen);
    m_column->setVisible(m_inputs.controls && (zoom || brightness) && !covered);

    const std::optional<QString> shown = message();
    m_message->setText(shown.value_or(QString()));
    m_messageSurface->setVisible(shown.has_value());
    m_recordButton->setLook(state, m_metrics.recordSize);
    // Enabled only when the inputs allow recording and the state does not block the action.
    m_recordButton->setEnabled(m_inputs.recordEnabled && !blocksRecordAction(state));
    m_caption->setText(KavroCapturePresentationPolicy::title(state));
    // The caption shows exactly when the state blocks recording, naming that state.
    m_captionSurface->setVisible(blocksRecordAction(state));
    // Every refresh ends in a full relayout, since visibility and texts change sizes.
    relayout();
}

QRect KavroRecordingCameraHUD::frameRect() const
{
    const KavroCameraPreviewLayout layout(m_inputs.aspectRatio, m_inputs.maximumHeight);
    // The widget's width decides the frame size, which is then centred in the widget.
    const QSizeF size = layout.sizeThatFits(double(width()));
    return KavroCameraPreviewLayout::centred(rect(), size.toSize());
}

void KavroRecordingCameraHUD::placePanel(QWidget* panel, const QRect& target, bool open, bool& placedOpen,
                                         bool animate)
{
    // Only these two panels are ever passed here.
    QPropertyAnimation* animation = panel == m_lensPanel ? m_lensAnimation : m_qualityAnimation;
    // Closed, a panel is folded up against its top edge.
    const QRect folded(target.topLeft(), QSize(target.width(), 0));
    const QRect end = open ? target : folded;
    if (open == placedOpen) {
        // Only the size of the overlay changed.
        if (animation->state() == QAbstractAnimation::Running)
            animation->setEndValue(end);
        else
            panel->setGeometry(target);
        return;
    }
    // placedOpen records what was last placed, apart from the requested flag, so repeated
    // relayouts do not restart the animation.
    placedOpen = open;
    animation->stop();
    if (!animate) {
        panel->setGeometry(target);
        panel->setVisible(open);
        return;
    }
    // A panel still visible, for example mid-slide, starts from where it is, so reversing does not
    // jump.
    const QRect start = panel->isVisible() ? panel->geometry() : folded;
    panel->setGeometry(start);
    panel->show();
    // Raised above its siblings so it slides over the slider column.
    panel->raise();
    animation->setStartValue(start);
    animation->setEndValue(end);
    animation->start();
}

void KavroRecordingCameraHUD::relayout()
{
    const QRect frame = frameRect();
    m_preview->setGeometry(frame);
    // Clips the preview to the same rounded rectangle as the black frame behind it.
    m_preview->setMask(QRegion(continuousRoundedRect(QRectF(0, 0, frame.width(), frame.height()), frameRadius)
                                   .toFillPolygon()
                                   .toPolygon()));
    m_rim->setGeometry(frame);
    m_layer->setGeometry(frame);

    const double W = frame.width();
    const double H = frame.height();
    // Sliders count only when there are controls, matching the column's visibility in refresh.
    const int sliders = int(zoomBounds().has_value()) + int(brightnessBounds().has_value());
    m_metrics = Metrics::compute(W, H, m_inputs.controls ? sliders : 0);
    const Metrics& m = m_metrics;

    // Top row: the lens button at the leading corner, the quality button at
    // the trailing one, the lens panel inline or under the row when narrow.
    m_lensButtonSurface->setGeometry(surfaceGeometry(QRectF(pad, pad, B, B)));
    m_lensButton->setGeometry(m_lensButtonSurface->shapeRect().toRect());
    m_qualityButtonSurface->setGeometry(surfaceGeometry(QRectF(W - pad - B, pad, B, B)));
    m_qualityButton->setGeometry(m_qualityButtonSurface->shapeRect().toRect());
    // Compact puts the lens panel under the lens button; otherwise it sits inline to the button's
    // right, 8 points away.
    const QRectF lensShape = m.compact ? QRectF(pad, pad + B + 8, m.lensPanelWidth, B)
                                       : QRectF(pad + B + 8, pad, m.lensPanelWidth, B);
    // Panels jump without animation while the HUD is hidden or reduced motion is on.
    const bool animate = isVisible() && !reduceMotion();
    placePanel(m_lensPanel, surfaceGeometry(lensShape), m_settingsOpen, m_lensPlacedOpen, animate);
    // Set directly as well, because valueChanged fires only while the lens animation runs.
    m_lensScroll->setGeometry(QRectF(m_lensPanel->shapeRect()).toRect());
    // The quality panel hangs under the quality button, sized by the metrics.
    placePanel(m_qualityPanel,
               QRect(int(W - pad - m.qualityPanelWidth), int(B + 22), int(m.qualityPanelWidth),
                     int(m.qualityPanelHeight)),
               m_qualityOpen, m_qualityPlacedOpen, animate);

    // Slider column at the trailing edge under the quality button.
    const double L = m.sliderLength;
    int y = 0;
    const int blockWidth = int(Metrics::sliderBlockWidth) + 2 * KavroGlassSurface::shadowMarginSide;
    // Visible blocks stack down the column. With two blocks and L 100, y ends at 216 and the
    // column's content is 208 tall.
    for (SliderBlock* block : {m_zoom, m_brightness}) {
        if (block->isHidden())
            continue;
        block->setGeometry(surfaceGeometry(QRectF(KavroGlassSurface::shadowMarginSide, y, Metrics::sliderBlockWidth, L))
                               .translated(0, KavroGlassSurface::shadowMarginTop));
        block->setLength(L, m.shortSliderLayout, m.standingSliderLength);
        y += int(L + 8);
    }
    // Offset left and up by the shadow margins, so each block's shape lines up under the quality
    // button.
    m_column->setGeometry(int(W - pad - Metrics::sliderBlockWidth - KavroGlassSurface::shadowMarginSide),
                          int(B + 28 - KavroGlassSurface::shadowMarginTop), blockWidth,
                          std::max(0, y - 8) + KavroGlassSurface::shadowMarginTop + KavroGlassSurface::shadowMarginBottom);

    // Record area at the bottom centre.
    const int areaWidth = std::max(0, int(W - 2 * m.recordAreaSidePadding));
    // At least 40 wide, and otherwise the area width less the surface's side shadows and 8 more.
    m_message->setMaximumWidth(std::max(40, areaWidth - 2 * KavroGlassSurface::shadowMarginSide - 8));
    // At most three lines of text plus 12 points of padding.
    m_message->setMaximumHeight(m_message->fontMetrics().lineSpacing() * 3 + 12);
    QLayout* stack = m_recordArea->layout();
    // Activated so the height read next reflects the texts and visibility set in refresh.
    stack->activate();
    const int areaHeight = stack->hasHeightForWidth() ? stack->totalHeightForWidth(areaWidth)
                                                      : stack->totalSizeHint().height();
    // The area sits 16 points above the bottom, moved down by the bottom shadow margin that the
    // surfaces' own widgets include.
    m_recordArea->setGeometry(int(m.recordAreaSidePadding), int(H - 16 - areaHeight + KavroGlassSurface::shadowMarginBottom),
                              areaWidth, areaHeight);
    // Keeps the glass layer above the preview and the rim, which were placed first.
    m_layer->raise();
}

QSize KavroRecordingCameraHUD::sizeHint() const
{
    // The width is the aspect ratio times the maximum height, clamped to 200–640: 16/9 at 360
    // gives 640.
    const int width = int(std::max(200.0, std::min(m_inputs.aspectRatio * m_inputs.maximumHeight, 640.0)));
    return QSize(width, heightForWidth(width));
}

QSize KavroRecordingCameraHUD::minimumSizeHint() const
{
    return QSize(120, 0);
}

bool KavroRecordingCameraHUD::hasHeightForWidth() const
{
    return true;
}

int KavroRecordingCameraHUD::heightForWidth(int width) const
{
    const KavroCameraPreviewLayout layout(m_inputs.aspectRatio, m_inputs.maximumHeight);
    // Rounded up so the frame is never cut by a fractional pixel.
    return int(std::ceil(layout.sizeThatFits(double(width)).height()));
}

void KavroRecordingCameraHUD::paintEvent(QPaintEvent*)
{
    // Only the black frame: the preview and the glass draw themselves.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(QRectF(frameRect()), frameRadius), Qt::black);
}

void KavroRecordingCameraHUD::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const bool wasCompact = m_metrics.compact;
    relayout();
    // A change of compact mode can change what covers the slider column.
    if (wasCompact != m_metrics.compact)
        refresh(); // the open lens panel covers the column only when narrow
}

void KavroRecordingCameraHUD::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only the first show that is not spontaneous counts; a window-system show does not resync.
    if (event->spontaneous() || m_appeared)
        return;
    m_appeared = true;
    // Records the current applying flag as the baseline that queueChanged compares against.
    m_lastApplying = m_commands->applying();
    sync();
    refresh();
}

void KavroRecordingCameraHUD::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (event->spontaneous() || !m_appeared)
        return;
    // Leaving the screen: whatever was queued is dropped and a command in
    // flight no longer counts.
    m_appeared = false;
    m_commands->reset();
}

} // namespace kavro
