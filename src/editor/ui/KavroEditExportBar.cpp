/*
 * Builds the editor's export bar: a delivery status line above a row holding the destination menu
 * button, one of three save-status indicators, a stretch, the accent export button and a cancel
 * button. Every change of the model or of its destination store runs sync, which snapshots the
 * model into an Input, derives a State from it with the pure state function, and applies that
 * State to the widgets. The buttons and menu actions only call into the model, so what the bar
 * shows always comes back through sync. Symbols are repainted from the last State whenever the
 * appearance or the palette changes, because their colours follow the colour scheme.
 */
#include "editor/ui/KavroEditExportBar.h"

#include "editor/KavroEditModel.h"
#include "style/KavroAppearance.h"
#include "style/KavroMenuButton.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

using Destination = KavroExportDestinationStore::Destination;

// Creates the symbol label and hands it back through the reference so paintSymbols can fill it
// later; the text label is reparented into the row by the layout.
QWidget* statusRow(QLabel*& symbol, QLabel* text, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    symbol = new QLabel(row);
    layout->addWidget(symbol, 0, Qt::AlignVCenter);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    return row;
}

// A compact bordered button in the accent: the bar's one prominent action.
// Dark text on the accent, as the primary buttons have it, for contrast in
// both schemes; a neutral fill while disabled.
class ProminentButton : public QPushButton {
public:
    // Auto-default is off so the button does not become the default button when it takes focus,
    // and WA_Hover makes hover changes repaint, which paintEvent needs for its underMouse tint.
    ProminentButton(const QString& text, QString symbol, QWidget* parent)
        : QPushButton(text, parent)
        , m_symbol(std::move(symbol))
    {
        setAutoDefault(false);
        setAttribute(Qt::WA_Hover);
    }

    // Padding on both sides, a square symbol as tall as a text line, a gap, then the text: with a
    // line height of 16 and text 60 wide that is 20 + 16 + 5 + 60 = 101 wide, and max(16 + 12, 26)
    // = 28 high.
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        const int side = metrics.height();
        return {padding * 2 + side + spacing + metrics.horizontalAdvance(text()),
                std::max(metrics.height() + 12, minimumHeight)};
    }
    // Returning the full hint keeps layouts from squeezing the button below the width its symbol
    // and text need.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool enabled = isEnabled();
        const KavroColorScheme scheme = KavroAppearance::shared().colorScheme();
        QColor fill = enabled ? guidedAccent(scheme) : palette().color(QPalette::Button);
        // darker(112) and lighter(106) change the accent by 12% and 6%; a disabled button keeps
        // the flat palette fill whatever the mouse does.
        if (enabled && isDown())
            fill = fill.darker(112);
        else if (enabled && underMouse())
            fill = fill.lighter(106);
        // The 1.5 inset leaves room for the focus ring: its path sits 0.75 further out and its 1.5
        // pen adds another 0.75, so its outer edge lands exactly on the widget's edge.
        const QRectF surface = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawPath(continuousRoundedRect(surface, radius));
        if (hasFocus()) {
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(palette().color(QPalette::WindowText), 1.5));
            painter.drawPath(continuousRoundedRect(surface.adjusted(-0.75, -0.75, 0.75, 0.75), radius + 0.75));
        }
        const QColor foreground =
            enabled ? QColor(Qt::black) : palette().color(QPalette::Disabled, QPalette::WindowText);
        const QFontMetrics metrics(font());
        const int side = metrics.height();
        const int row = side + spacing + metrics.horizontalAdvance(text());
        // Symbol and text are centred as one row, but never start closer than the padding to the
        // left edge; text too long for the button is then cut at the right edge of the drawText
        // rectangle.
        int x = std::max(padding, (width() - row) / 2);
        const QPixmap symbol = kavroSymbolPixmap(m_symbol, QSize(side, side), foreground, devicePixelRatioF());
        painter.drawPixmap(QPoint(x, (height() - side) / 2), symbol);
        x += side + spacing;
        painter.setPen(foreground);
        painter.setFont(font());
        painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         text());
    }

private:
    static constexpr int padding = 10;
    static constexpr int spacing = 5;
    static constexpr int minimumHeight = 26;
    static constexpr qreal radius = 7;
    QString m_symbol;
};

} // namespace

// A flat snapshot, so state() can be computed without the model; with no timeline document
// hasKeptRange is false and exporting stays disabled.
KavroEditExportBar::Input KavroEditExportBar::Input::of(const KavroEditModel& model)
{
    Input input;
    input.deliveryStatus = model.deliveryStatus();
    input.isBusy = model.isBusy();
    input.isDelivering = model.isDelivering();
    input.hasSavedChoices = !model.decisions().clips.isEmpty();
    input.reviewSaveFailed = model.reviewSaveFailed();
    input.reviewSaving = model.reviewSaving();
    input.canEdit = model.canEdit();
    input.hasKeptRange = model.timelineDocument() && !model.timelineDocument()->keptRanges().isEmpty();
    input.hasExport = model.exportURL().has_value();
    input.destination = model.destination().destination();
    input.summary = model.destination().summary();
    return input;
}

// A pure function of Input, so every visible decision of the bar can be checked without building
// widgets.
KavroEditExportBar::State KavroEditExportBar::state(const Input& input)
{
    State state;
    // Folder names come from the user's disk: a line break in one would
    // break the bar's single line.
    state.deliveryStatus = kavroOneLine(input.deliveryStatus);
    state.destinationSummary = kavroOneLine(input.summary);
    state.destinationSymbol = input.destination == Destination::photos ? QStringLiteral("photo.on.rectangle")
                                                                        : QStringLiteral("folder");
    state.destinationEnabled = !input.isBusy;
    state.existingExportItems = input.hasExport;
    // A write still in flight (a retry too) is not saved yet: a crash now
    // would lose it. Its outcome decides once it has ended.
    if (!input.isBusy && input.hasSavedChoices) {
        if (input.reviewSaving)
            state.saveStatus = SaveStatus::saving;
        else
            state.saveStatus = input.reviewSaveFailed ? SaveStatus::notSaved : SaveStatus::saved;
    }
    // Retry only applies to a failed save; the click handler still checks canEdit again, since the
    // model may have changed since the last sync.
    state.retryEnabled = state.saveStatus == SaveStatus::notSaved && input.canEdit;
    // Export needs at least one kept range in the timeline and a model that currently allows
    // editing.
    state.exportEnabled = input.hasKeptRange && input.canEdit;
    state.cancelShown = input.isDelivering;
    return state;
}

KavroEditExportBar::KavroEditExportBar(KavroEditModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("editExportBar"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->setAlignment(Qt::AlignLeft);

    // A folder's name can be one long word: it breaks rather than widening the screen.
    m_deliveryStatus = kavroNameLabel(QString(), KavroTextStyle::caption2, KavroTextTone::secondary, this);
    m_deliveryStatus->setObjectName(QStringLiteral("deliveryStatus"));
    column->addWidget(m_deliveryStatus);

    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    column->addLayout(row);

    m_destinationButton = new KavroMenuButton(this);
    m_destinationButton->setObjectName(QStringLiteral("exportDestination"));
    m_destinationButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_destinationButton->setFont(kavroFont(KavroTextStyle::caption, font()));
    m_menu = new QMenu(m_destinationButton);
    m_change = m_menu->addAction(changeDestinationText);
    m_saveExisting = m_menu->addAction(saveExistingText);
    m_showInFolder = m_menu->addAction(showInFolderText);
    m_destinationButton->setMenu(m_menu);
    row->addWidget(m_destinationButton, 0, Qt::AlignVCenter);

    auto* savingLabel = kavroLabel(savingText, KavroTextStyle::caption2, KavroTextTone::secondary);
    savingLabel->setWordWrap(false);
    m_saving = statusRow(m_savingSymbol, savingLabel, this);
    m_saving->setObjectName(QStringLiteral("changesSaving"));
    row->addWidget(m_saving, 0, Qt::AlignVCenter);

    auto* savedLabel = kavroLabel(savedText, KavroTextStyle::caption2, KavroTextTone::secondary);
    savedLabel->setWordWrap(false);
    m_saved = statusRow(m_savedSymbol, savedLabel, this);
    m_saved->setObjectName(QStringLiteral("changesSaved"));
    row->addWidget(m_saved, 0, Qt::AlignVCenter);

    // A plain QLabel rather than kavroLabel, so paintSymbols can give its text the same orange as
    // its symbol through its palette.
    m_notSavedLabel = new QLabel(notSavedText);
    m_notSavedLabel->setTextFormat(Qt::PlainText);
    m_notSavedLabel->setFont(kavroFont(KavroTextStyle::caption2, font()));
    m_notSaved = statusRow(m_notSavedSymbol, m_notSavedLabel, this);
    m_notSaved->setObjectName(QStringLiteral("changesNotSaved"));
    m_retry = new QPushButton(retryText, m_notSaved);
    m_retry->setObjectName(QStringLiteral("retrySaving"));
    m_retry->setFont(kavroFont(KavroTextStyle::caption2, font()));
    m_retry->setAutoDefault(false);
    m_notSaved->layout()->addWidget(m_retry);
    row->addWidget(m_notSaved, 0, Qt::AlignVCenter);

    // The stretch pushes the export and cancel buttons to the right end of the row, whatever
    // status is shown.
    row->addStretch(1);

    m_export = new ProminentButton(exportText, QStringLiteral("square.and.arrow.up"), this);
    m_export->setObjectName(QStringLiteral("exportVideo"));
    m_export->setFont(kavroFont(KavroTextStyle::caption, font()));
    row->addWidget(m_export, 0, Qt::AlignVCenter);

    // A delivery into a folder that stopped answering would otherwise hold
    // the editor until its limit.
    m_cancel = new QPushButton(cancelText, this);
    m_cancel->setObjectName(QStringLiteral("cancelDelivery"));
    m_cancel->setFont(kavroFont(KavroTextStyle::caption, font()));
    m_cancel->setAutoDefault(false);
    row->addWidget(m_cancel, 0, Qt::AlignVCenter);

    connect(m_change, &QAction::triggered, this, [this] { m_model.changeExportDestination(); });
    connect(m_saveExisting, &QAction::triggered, this,
            [this] { m_model.requestDelivery(KavroEditModel::DestinationAction::delivery); });
    connect(m_showInFolder, &QAction::triggered, this, [this] { m_model.showExportInFolder(); });
    // The model may have stopped allowing edits since the button was last enabled, so the click
    // checks again before saving.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_model.canEdit())
            m_model.saveReview();
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_model.cancelDelivery(); });
    connect(m_export, &QPushButton::clicked, this, [this] {
        if (m_model.canEdit())
            m_model.exportButtonPressed();
    });

    // The destination store signals on its own, so the summary and symbol also refresh when only
    // the destination changes.
    connect(&m_model, &KavroEditModel::changed, this, &KavroEditExportBar::sync);
    connect(&m_model.destination(), &KavroExportDestinationStore::changed, this, &KavroEditExportBar::sync);
    // An appearance change leaves the state as it was and only recolours the symbols.
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, &KavroEditExportBar::paintSymbols);
    sync();
}

void KavroEditExportBar::sync()
{
    // The State is kept in m_state because paintSymbols, also called on appearance and palette
    // changes, reads the destination symbol from it.
    m_state = state(Input::of(m_model));

    m_deliveryStatus->setText(m_state.deliveryStatus);
    m_deliveryStatus->setVisible(!m_state.deliveryStatus.isEmpty());

    const QFontMetrics metrics(m_destinationButton->font());
    // Eliding in the middle keeps both the start and the end of a long destination visible within
    // summaryWidth; the tooltip carries the full summary only when something was cut.
    const QString shown = metrics.elidedText(m_state.destinationSummary, Qt::ElideMiddle, summaryWidth);
    m_destinationButton->setText(shown);
    m_destinationButton->setToolTip(shown == m_state.destinationSummary ? QString() : m_state.destinationSummary);
    m_destinationButton->setEnabled(m_state.destinationEnabled);
    // Saving again and showing in the folder only make sense for an export that already exists, so
    // both items are hidden otherwise.
    m_saveExisting->setVisible(m_state.existingExportItems);
    m_showInFolder->setVisible(m_state.existingExportItems);

    // Each status row shows only for its own SaveStatus value, so at most one of the three is
    // visible at a time.
    m_saving->setVisible(m_state.saveStatus == SaveStatus::saving);
    m_saved->setVisible(m_state.saveStatus == SaveStatus::saved);
    m_notSaved->setVisible(m_state.saveStatus == SaveStatus::notSaved);
    m_retry->setEnabled(m_state.retryEnabled);
    m_export->setEnabled(m_state.exportEnabled);
    m_cancel->setVisible(m_state.cancelShown);
    paintSymbols();
}

void KavroEditExportBar::paintSymbols()
{
    const KavroAppearanceState& appearance = KavroAppearance::shared().state();
    m_destinationButton->setIcon(
        kavroSymbol(m_state.destinationSymbol, m_destinationButton->palette().color(QPalette::ButtonText)));
    m_showInFolder->setIcon(kavroSymbol(QStringLiteral("folder"), m_menu->palette().color(QPalette::Text)));

    // Status symbols are as tall as one caption2 line, matching the text beside them.
    const int side = QFontMetrics(kavroFont(KavroTextStyle::caption2, font())).height();
    const QColor secondary = kavroToneColor(KavroTextTone::secondary, palette(), appearance);
    m_savingSymbol->setPixmap(
        kavroSymbolPixmap(QStringLiteral("hourglass"), QSize(side, side), secondary, devicePixelRatioF()));
    m_savedSymbol->setPixmap(kavroSymbolPixmap(QStringLiteral("checkmark.circle"), QSize(side, side), secondary,
                                               devicePixelRatioF()));
    const QColor orange = colors::orange(appearance.colorScheme);
    m_notSavedSymbol->setPixmap(kavroSymbolPixmap(QStringLiteral("exclamationmark.circle"), QSize(side, side), orange,
                                                  devicePixelRatioF()));
    // The warning colour is set through the label's palette and re-applied on each call, so a
    // scheme change recolours it together with its symbol.
    QPalette warning = m_notSavedLabel->palette();
    warning.setColor(QPalette::WindowText, orange);
    m_notSavedLabel->setPalette(warning);
    // The export button picks its accent from the scheme inside its own paintEvent, so it only
    // needs a repaint here.
    m_export->update();
}

void KavroEditExportBar::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A palette change can arrive while the constructor is still building widgets; m_export is
    // created after every widget paintSymbols touches, so its presence means they all exist.
    if (event->type() == QEvent::PaletteChange && m_export)
        paintSymbols();
}

} // namespace kavro
