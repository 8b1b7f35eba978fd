/*
 * Lets the user pick where exports go, Photos or a folder in Files, on a sheet that edits a draft
 * and saves it to the destination store only on confirmation. KavroOneLineLabel shows one line of
 * text shortened in the middle to its width. KavroDestinationRowButton draws one choice: a symbol,
 * title, detail and a selection mark. KavroExportDestinationView seeds its draft from the store,
 * changes it on row clicks and picker answers, and redraws everything from draft and store in
 * refresh(). A Files confirmation hands the folder to the store and finishes only when
 * storeChanged sees the folder's check end; m_closed makes every handler a no-op once the sheet is
 * gone.
 */
#include "editor/ui/KavroExportDestinationView.h"

#include "style/GuidedPrimaryButton.h"
#include "style/KavroAppearance.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QDir>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <exception>

namespace kavro {

namespace {

using Destination = KavroExportDestinationStore::Destination;
using DestinationError = KavroExportDestinationStore::DestinationError;

// Logical pixel sizes of the row's leading symbol and its trailing selection mark; drawSymbols
// scales both by the device pixel ratio.
constexpr int rowSymbolSize = 26;
constexpr int indicatorSize = 22;

// The secondary text tone for this palette under the current appearance, used for unselected marks
// and for detail text.
QColor secondaryColor(const QPalette& palette)
{
    return kavroToneColor(KavroTextTone::secondary, palette, KavroAppearance::shared().state());
}

} // namespace

// ---- KavroOneLineLabel ------------------------------------------------------------

KavroOneLineLabel::KavroOneLineLabel(QWidget* parent)
    : QLabel(parent)
{
    // Plain text, so folder names and system messages are shown as written and never read as rich
    // text.
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // An ignored horizontal policy lets the layout give the label less than its size hint; elide()
    // then fits the text to whatever width it got.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// Skips work when the same text is set again once a flat form exists. The accessible name holds
// the whole flat text, not the shortened one.
void KavroOneLineLabel::setFullText(const QString& text)
{
    if (text == m_full && !m_flat.isNull())
        return;
    m_full = text;
    m_flat = kavroOneLine(text);
    setAccessibleName(m_flat);
    // The size hint depends on the flat text, so the layout must ask again.
    updateGeometry();
    elide();
}

// Natural width is the flat text's advance, capped at 60 average characters: with an average width
// of 7 pixels, text 600 wide asks for 420 and is shortened. Never less than 1 pixel wide.
QSize KavroOneLineLabel::sizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    const int natural = std::min(metrics.horizontalAdvance(m_flat), metrics.averageCharWidth() * 60);
    return QSize(std::max(natural, 1), metrics.height()).grownBy(contentsMargins());
}

// Four average characters and one line, so the label stays readable when squeezed.
QSize KavroOneLineLabel::minimumSizeHint() const
{
    const QFontMetrics metrics = fontMetrics();
    return QSize(metrics.averageCharWidth() * 4, metrics.height()).grownBy(contentsMargins());
}

// The shortened text depends on the width, so it is redone after each resize.
void KavroOneLineLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

// A new font changes the metrics the shortening was measured with.
void KavroOneLineLabel::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        elide();
}

// Middle elision keeps both ends of the text visible; the width floor of 1 keeps a zero-width
// label valid. The text is replaced only when it differs, sparing needless relayouts.
void KavroOneLineLabel::elide()
{
    const QString shown = fontMetrics().elidedText(m_flat, Qt::ElideMiddle, std::max(contentsRect().width(), 1));
    if (shown != text())
        QLabel::setText(shown);
}

// ---- KavroDestinationRowButton ---------------------------------------------------------

KavroDestinationRowButton::KavroDestinationRowButton(const QString& symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_icon(new QLabel)
    , m_title(kavroLabel(title, KavroTextStyle::headline))
    , m_detail(new KavroOneLineLabel)
    , m_indicator(new QLabel)
{
    // Strong focus lets Tab and clicks reach the row, which paintEvent outlines when focused.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    m_title->setWordWrap(false);
    m_detail->setFont(kavroFont(KavroTextStyle::subheadline, font()));
    // Symbol, then title over detail taking the spare width, then the selection mark on the right.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(m_title);
    texts->addWidget(m_detail);
    row->addLayout(texts, 1);
    row->addWidget(m_indicator, 0, Qt::AlignVCenter);
    // The labels only show: a click anywhere on the row is the button's.
    for (QWidget* part : {static_cast<QWidget*>(m_icon), static_cast<QWidget*>(m_title),
                          static_cast<QWidget*>(m_detail), static_cast<QWidget*>(m_indicator)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The pixmaps carry their colors, so they are drawn now and redrawn whenever the appearance
    // changes.
    drawSymbols();
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, &KavroDestinationRowButton::drawSymbols);
}

// Redraws as well, since the accessible description includes the detail.
void KavroDestinationRowButton::setDetail(const QString& detail)
{
    m_detail->setFullText(detail);
    drawSymbols();
}

// Setting the same state again does nothing.
void KavroDestinationRowButton::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    drawSymbols();
}

// A filled check while selected, an empty circle otherwise.
QString KavroDestinationRowButton::indicatorSymbol() const
{
    return m_selected ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
}

// The row's size is its layout's, margins included.
QSize KavroDestinationRowButton::sizeHint() const
{
    return layout()->totalSizeHint();
}

QSize KavroDestinationRowButton::minimumSizeHint() const
{
    return layout()->totalMinimumSize();
}

// Renders both symbols at the device pixel ratio: the icon always in the accent, the mark in the
// accent only while selected, otherwise in the secondary tone, like the detail text.
void KavroDestinationRowButton::drawSymbols()
{
    const qreal ratio = devicePixelRatioF();
    const QColor accent = guidedAccent();
    m_icon->setPixmap(kavroSymbolPixmap(m_symbol, QSize(rowSymbolSize, rowSymbolSize), accent, ratio));
    m_indicator->setPixmap(kavroSymbolPixmap(indicatorSymbol(), QSize(indicatorSize, indicatorSize),
                                             m_selected ? accent : secondaryColor(QApplication::palette()), ratio));
    QPalette detailPalette = m_detail->palette();
    detailPalette.setColor(QPalette::WindowText, secondaryColor(QApplication::palette()));
    m_detail->setPalette(detailPalette);
    // Read out as a choice that is on or off.
    setAccessibleDescription(kavroOneLine(m_detail->fullText()) +
                             (m_selected ? QStringLiteral(" (selected)") : QString()));
}

// Draws only the pressed tint and the focus ring; at rest the labels show everything.
void KavroDestinationRowButton::paintEvent(QPaintEvent*)
{
    if (!hasFocus() && !isDown())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(-6, -6, 6, 6) & QRectF(rect());
    // Pressed: a 6% wash of the text color.
    if (isDown()) {
        QColor pressed = palette().color(QPalette::WindowText);
        pressed.setAlphaF(0.06f);
        painter.fillRect(area, pressed);
    }
    // Focused: a 2-pixel accent ring, inset by 1 so the pen stays inside the row.
    if (hasFocus()) {
        painter.setPen(QPen(guidedAccent(), 2));
        painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 8, 8);
    }
}

// Colors come from the palette and style, so either change redraws the symbols.
void KavroDestinationRowButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        drawSymbols();
}

// ---- KavroExportDestinationView --------------------------------------------------------

KavroExportDestinationView::KavroExportDestinationView(KavroExportDestinationStore& manager,
                                                       KavroExportDestinationAction confirmationAction,
                                                       std::function<void()> onConfirm, std::function<void()> dismiss,
                                                       std::unique_ptr<KavroFolderPicker> picker, QWidget* parent)
    : QWidget(parent)
    , m_manager(manager)
    , m_action(confirmationAction)
    , m_onConfirm(std::move(onConfirm))
    , m_dismiss(std::move(dismiss))
    , m_picker(picker ? std::move(picker) : std::make_unique<KavroFileDialogFolderPicker>())
    // The sheet starts from the saved choice of the account signed in now.
    , m_draftDestination(manager.destination())
    // A stored folder still being checked is the account's choice too.
    , m_draftFolder(manager.folder() ? manager.folder() : manager.checkedFolder())
    , m_owner(manager.accountID())
{
    // An outer column: a scrolling canvas with a readable-width column (at most 720) taking the
    // spare height, then a bottom bar holding Cancel.
    setObjectName(QStringLiteral("exportDestination"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* scroll = new QScrollArea;
    // The scroll area takes no focus, so Tab moves between the rows and buttons.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* canvas = new KavroCanvasBackground;
    scroll->setWidget(canvas);
    outer->addWidget(scroll, 1);
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget;
    columnWidget->setObjectName(QStringLiteral("destinationColumn"));
    canvasLayout->addWidget(readableWidth(columnWidget, 720));
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(18);

    column->addWidget(kavroLabel(titleText, KavroTextStyle::largeTitle, KavroTextTone::primary, true));
    column->addWidget(kavroLabel(explanationText, KavroTextStyle::body, KavroTextTone::secondary));

    // Both rows start unselected; the closing refresh() marks the draft's choice.
    KavroGlassSurface* photos = destinationRow(QStringLiteral("photo.on.rectangle"), QStringLiteral("Photos"),
                                               photosDetailText, false);
    // destinationRow wraps the button in a glass card; the button is found again inside it to keep
    // and name.
    m_photosRow = photos->findChild<KavroDestinationRowButton*>();
    m_photosRow->setObjectName(QStringLiteral("photosRow"));
    column->addWidget(photos);
    // The draft is already set from the store here, so the detail reflects the saved folder and
    // its check.
    KavroGlassSurface* files = destinationRow(QStringLiteral("folder"), QStringLiteral("Files"), filesDetail(), false);
    m_filesRow = files->findChild<KavroDestinationRowButton*>();
    m_filesRow->setObjectName(QStringLiteral("filesRow"));
    column->addWidget(files);

    // The store's sentences may carry folder names and system messages.
    m_error = kavroLabel(QString(), KavroTextStyle::callout);
    m_error->setObjectName(QStringLiteral("destinationError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    column->addWidget(m_error);

    // Built with the current title; refresh() keeps the title in step with the draft.
    m_confirm = new GuidedPrimaryButton({confirmTitle(), QStringLiteral("checkmark")}, {guidedAccent()});
    m_confirm->setObjectName(QStringLiteral("confirmDestination"));
    column->addWidget(m_confirm);
    column->addStretch(1);

    auto* bar = new QWidget;
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 8, 16, 12);
    barLayout->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelDestination"));
    // Return belongs to the confirm button, never to "Cancel" by default.
    cancel->setAutoDefault(false);
    barLayout->addWidget(cancel);
    m_cancel = cancel;
    outer->addWidget(bar);

    connect(m_photosRow, &QAbstractButton::clicked, this, &KavroExportDestinationView::choosePhotos);
    connect(m_filesRow, &QAbstractButton::clicked, this, &KavroExportDestinationView::chooseFiles);
    connect(m_confirm, &QAbstractButton::clicked, this, &KavroExportDestinationView::confirm);
    connect(m_cancel, &QAbstractButton::clicked, this, &KavroExportDestinationView::cancel);
    // Store changes can finish the sheet (account changed) or finish a waiting confirmation.
    connect(&m_manager, &KavroExportDestinationStore::changed, this, &KavroExportDestinationView::storeChanged);
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, &KavroExportDestinationView::refresh);
    // Fills selection, detail, error and button state from the draft and the store.
    refresh();
}

KavroExportDestinationView::~KavroExportDestinationView()
{
    // Marked closed before the picker closes, so every handler that checks m_closed, the picker's
    // callback included, ignores calls from here on.
    m_closed = true;
    m_picker->close();
}

// Choosing Photos drops a Files confirmation still waiting on its folder check.
void KavroExportDestinationView::choosePhotos()
{
    if (m_closed)
        return;
    // The folder stays in the draft: going back to Files offers it again.
    m_draftDestination = Destination::photos;
    giveUpConfirming();
    refresh();
}

// The picker opens on a second click of Files or when no folder is drafted. With Photos drafted
// and a folder kept, one click selects Files and reuses that folder; the next one opens the
// picker.
void KavroExportDestinationView::chooseFiles()
{
    if (m_closed)
        return;
    const bool wasFiles = m_draftDestination == Destination::files;
    const bool noFolder = !m_draftFolder;
    m_draftDestination = Destination::files;
    refresh();
    if (wasFiles || noFolder)
        openPicker();
}

// Each open bumps m_pickRequest, so only the latest chooser's answer is taken: after two opens,
// the first callback's request 1 no longer matches 2.
void KavroExportDestinationView::openPicker()
{
    m_choosingFolder = true;
    const quint64 request = ++m_pickRequest;
    const QPointer<KavroExportDestinationView> self(this);
    // The chooser looks at the folder it starts in on this thread: never one
    // that has not answered its check.
    const QString start = draftFolderCheck() == KavroExportDestinationStore::FolderCheck::none
        ? m_draftFolder.value_or(QString())
        : QString();
    m_picker->open(window(), start, [self, request](const KavroFolderChoice& choice) {
        // An answer for a sheet that closed, or for a chooser it gave up, is dropped.
        if (!self || self->m_closed || request != self->m_pickRequest)
            return;
        self->importFolder(choice);
    });
}

// Cancelled keeps the draft as it was; failed shows the picker's failure through the store's
// error.
void KavroExportDestinationView::importFolder(const KavroFolderChoice& choice)
{
    if (m_closed)
        return;
    m_choosingFolder = false;
    switch (choice.outcome) {
    case KavroFolderChoice::Outcome::cancelled:
        break;
    case KavroFolderChoice::Outcome::failed:
        m_manager.setError(choice.failure);
        break;
    case KavroFolderChoice::Outcome::picked:
        // A folder chosen for an account that is no longer signed in is not this sheet's.
        if (m_owner == m_manager.accountID() && !choice.folders.isEmpty()) {
            giveUpConfirming();
            // Only the first chosen folder is used.
            m_draftFolder = choice.folders.constFirst();
            m_manager.setError(std::nullopt);
        }
        break;
    }
    refresh();
}

// Both the sheet's owner and the signed-in account must exist and match; signed out, the store
// shows the account-changed sentence instead of saving.
void KavroExportDestinationView::confirm()
{
    // Also guards Return: a Files draft without a folder never saves Photos.
    if (m_closed || m_confirming || !canConfirm())
        return;
    if (!m_owner || !m_manager.accountID() || *m_owner != *m_manager.accountID()) {
        m_manager.setError(DestinationError::sentence(DestinationError::Kind::accountChanged));
        return;
    }
    try {
        // A Files draft needs the folder checked first, so nothing finishes here; the button stays
        // disabled while m_confirming is set.
        if (m_draftDestination == Destination::files && m_draftFolder) {
            // Saved once the folder answers its check (storeChanged).
            m_confirming = true;
            m_manager.setFolder(*m_draftFolder);
            refresh();
            return;
        }
        // Photos is saved at once and confirmed() runs right after.
        m_manager.setDestination(Destination::photos);
    } catch (const Error& error) {
        m_confirming = false;
        m_manager.setError(error.message());
        return;
    } catch (const std::exception&) {
        m_confirming = false;
        m_manager.setError(DestinationError::sentence(DestinationError::Kind::chooseFolder));
        return;
    }
    confirmed();
}

// Runs the caller's confirmation, then closes and dismisses the sheet.
void KavroExportDestinationView::confirmed()
{
    m_confirming = false;
    if (m_onConfirm)
        m_onConfirm();
    finish();
}

// Only while waiting on a folder check: tells the store to drop the pending folder choice.
void KavroExportDestinationView::giveUpConfirming()
{
    if (!m_confirming)
        return;
    m_confirming = false;
    m_manager.abandonFolderChoice();
}

// Closes without saving anything.
void KavroExportDestinationView::cancel()
{
    finish();
}

// Runs at most once: drops a pending confirmation, marks the sheet closed and closes any open
// chooser.
void KavroExportDestinationView::sheetClosed()
{
    if (m_closed)
        return;
    // A folder still being checked is not saved once the sheet is gone.
    giveUpConfirming();
    m_closed = true;
    m_choosingFolder = false;
    m_picker->close();
}

// The sheet is closed before m_dismiss runs, so a dismissal that leads back here, or a second
// finish, does nothing.
void KavroExportDestinationView::finish()
{
    if (m_closed)
        return;
    sheetClosed();
    if (m_dismiss)
        m_dismiss();
}

// The optionals are compared whole, so signing out (no account) also finishes a sheet that had an
// owner.
void KavroExportDestinationView::storeChanged()
{
    if (m_closed)
        return;
    // Bound to another account (or signed out): this sheet's choice is no
    // longer the signed-in account's to make.
    if (m_manager.accountID() != m_owner) {
        finish();
        return;
    }
    // The folder of a confirmation answered its check: saved, or refused
    // with the store's error.
    if (m_confirming && m_manager.folderCheck() == KavroExportDestinationStore::FolderCheck::none) {
        m_confirming = false;
        if (m_draftFolder && m_manager.folder() == QDir::cleanPath(*m_draftFolder) &&
            m_manager.destination() == Destination::files && !m_manager.error()) {
            confirmed();
            return;
        }
    }
    refresh();
}

QString KavroExportDestinationView::filesDetail() const
{
    return filesDetail(m_draftDestination, m_draftFolder, draftFolderCheck());
}

// The store's check state counts only when the folder it checks is this draft after cleaning; any
// other folder reads as none.
KavroExportDestinationStore::FolderCheck KavroExportDestinationView::draftFolderCheck() const
{
    if (!m_draftFolder || m_manager.checkedFolder() != QDir::cleanPath(*m_draftFolder))
        return KavroExportDestinationStore::FolderCheck::none;
    return m_manager.folderCheck();
}

// No folder gives the no-folder text; a folder under check or not answering gets that suffix.
// Otherwise the suffix offers to change the folder when Files is drafted, or to use it when it is
// not.
QString KavroExportDestinationView::filesDetail(const std::optional<Destination>& draft,
                                                const std::optional<QString>& folder,
                                                KavroExportDestinationStore::FolderCheck check)
{
    if (!folder)
        return noFolderText;
    const QString name = KavroExportDestinationStore::folderName(*folder);
    switch (check) {
    case KavroExportDestinationStore::FolderCheck::checking:
        return name + checkingFolderSuffix;
    case KavroExportDestinationStore::FolderCheck::notAnswering:
        return name + notAnsweringSuffix;
    case KavroExportDestinationStore::FolderCheck::none:
        break;
    }
    return name + (draft == Destination::files ? changeFolderSuffix : useFolderSuffix);
}

QString KavroExportDestinationView::confirmTitle() const
{
    return confirmTitle(m_action, m_draftDestination);
}

// The choose action always reads "Save destination". Export and save-existing name the drafted
// place ("Export to Photos") or, with no draft, stand alone ("Export video").
QString KavroExportDestinationView::confirmTitle(KavroExportDestinationAction action,
                                                 const std::optional<Destination>& draft)
{
    const auto named = [&draft](const QString& prefix, const QString& alone) {
        if (!draft)
            return alone;
        return prefix + (*draft == Destination::photos ? QStringLiteral("Photos") : QStringLiteral("Files"));
    };
    switch (action) {
    case KavroExportDestinationAction::choose:
        return QStringLiteral("Save destination");
    case KavroExportDestinationAction::export_:
        return named(QStringLiteral("Export to "), QStringLiteral("Export video"));
    case KavroExportDestinationAction::saveExisting:
        return named(QStringLiteral("Save existing export to "), QStringLiteral("Save existing export"));
    }
    // Reached only for an action value outside the enum.
    return QStringLiteral("Save destination");
}

bool KavroExportDestinationView::canConfirm() const
{
    return canConfirm(m_draftDestination, m_draftFolder);
}

// Photos can always be confirmed, Files only with a folder, no draft never.
bool KavroExportDestinationView::canConfirm(const std::optional<Destination>& draft,
                                            const std::optional<QString>& folder)
{
    return draft == Destination::photos || (draft == Destination::files && folder);
}

// The button is owned by the glass card returned; the caller finds it with findChild.
KavroGlassSurface* KavroExportDestinationView::destinationRow(const QString& symbol, const QString& title,
                                                              const QString& detail, bool selected)
{
    auto* button = new KavroDestinationRowButton(symbol, title);
    button->setDetail(detail);
    button->setSelected(selected);
    return kavroGlassCard(button);
}

// The event is accepted even when confirm() refuses, so Return never reaches a default button
// further up.
void KavroExportDestinationView::keyPressEvent(QKeyEvent* event)
{
    // Return and Enter confirm, and only what the confirm button would.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        confirm();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void KavroExportDestinationView::refresh()
{
    m_photosRow->setSelected(m_draftDestination == Destination::photos);
    m_filesRow->setSelected(m_draftDestination == Destination::files);
    m_filesRow->setDetail(filesDetail());

    // The error label is visible only while the store holds an error, and its text changes only
    // when it differs.
    const std::optional<QString>& error = m_manager.error();
    m_error->setVisible(error.has_value());
    if (m_error->text() != error.value_or(QString()))
        m_error->setText(error.value_or(QString()));
    // Orange follows the current color scheme, so it is set again on each refresh, appearance
    // changes included.
    QPalette orange = m_error->palette();
    orange.setColor(QPalette::WindowText, colors::orange(KavroAppearance::shared().colorScheme()));
    m_error->setPalette(orange);

    const GuidedButtonLabel label{confirmTitle(), QStringLiteral("checkmark")};
    // The label is replaced only when the title changed.
    if (m_confirm->label().title != label.title)
        m_confirm->setLabel(label);
    // Disabled while the draft cannot be confirmed or a folder check is pending.
    m_confirm->setEnabled(canConfirm() && !m_confirming);
}

} // namespace kavro
