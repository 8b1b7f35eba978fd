/*
 * Builds the projects page: a scrolling column with a title, a start button, an empty-state card
 * and one card per project, all driven by a KavroHomeModel. Every model change runs refresh, which
 * reconciles the cards with the store's list in place, then syncDialogs, which opens or closes the
 * script picker and the deletion confirmation to match the model. The widgets only call the model,
 * and its changed signal is what brings the screen up to date, so the screen never edits itself
 * directly in response to a click.
 */
#include "app/KavroHomeView.h"

#include "app/KavroShellServices.h"
#include "model/KavroCollectedOriginal.h"
#include "recording/KavroRecordingActionState.h"
#include "projects/ProjectStore.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QLocale>
#include <QtCore/QSet>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Draws the symbol at the label's device pixel ratio and fixes the label to a square of that side,
// so layouts never stretch it.
QLabel* symbolLabel(const QString& symbol, int side, const QColor& color)
{
    auto* label = new QLabel;
    label->setPixmap(kavroSymbolPixmap(symbol, QSize(side, side), color, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
    return label;
}

// The open button of a project card: the whole row is one flat button.
class CardButton : public QPushButton {
public:
    // Flat, borderless and transparent, the button takes its look from the widgets its own layout
    // holds.
    explicit CardButton(QWidget* parent = nullptr) : QPushButton(parent)
    {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"));
    }
    // With a layout, the button sizes to its contents, the symbol, texts and chevron, rather than
    // to its empty text.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint(); }
};

} // namespace

// Both service pointers are dereferenced here, so the services must carry a camera service and a
// camera router.
KavroHomeView::KavroHomeView(ProjectStore& projects, KavroShellServices services, KavroHomeModel::OpenAction open,
                             QWidget* parent)
    : KavroPage(parent)
    , m_model(projects, *services.cameraService, *services.cameraRouter, std::move(open))
    , m_services(services)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // No Tab stop of its own: Tab goes from control to control, and the
    // scroll area brings the focused one into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Resizable, so the canvas follows the viewport's width instead of keeping its own size hint.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* canvas = new KavroCanvasBackground;
    scroll->setWidget(canvas);
    outer->addWidget(scroll);

    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    m_columnWidget = new QWidget;
    canvasLayout->addWidget(readableWidth(m_columnWidget, 720));

    m_column = new QVBoxLayout(m_columnWidget);
    m_column->setContentsMargins(24, 24, 24, 24);
    m_column->setSpacing(24);

    auto* header = new QWidget;
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(8);
    headerColumn->addWidget(kavroLabel(QStringLiteral("Kavro Vrel"), KavroTextStyle::largeTitle, KavroTextTone::primary, true));
    headerColumn->addWidget(kavroLabel(QStringLiteral("Write it, read it, record it with the devices you have."),
                                       KavroTextStyle::title3, KavroTextTone::secondary));
    m_column->addWidget(header);

    auto* start = new GuidedPrimaryButton({QStringLiteral("Start a new project"), QStringLiteral("plus")},
                                          {guidedAccent()});
    start->setObjectName(QStringLiteral("startProject"));
    // The click only sets the model's flag; the changed signal that follows makes syncDialogs open
    // the picker.
    connect(start, &QAbstractButton::clicked, this, [this] { m_model.setSelectingScript(true); });
    m_column->addWidget(start);

    auto* empty = new QWidget;
    auto* lines = new QVBoxLayout(empty);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(10);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(symbolLabel(QStringLiteral("text.book.closed"), 18, palette().color(QPalette::WindowText)));
    titleRow->addWidget(kavroLabel(QStringLiteral("Start with a script"), KavroTextStyle::headline), 1);
    lines->addLayout(titleRow);
    lines->addWidget(kavroLabel(QStringLiteral("Write and save a script in Scripts. Then choose your teleprompter "
                                               "and camera, record once, and review the automatic edit."),
                                KavroTextStyle::body, KavroTextTone::secondary));
    // Shown only while the store has no projects; refresh toggles it against the heading and the
    // card list.
    m_emptyState = kavroGlassCard(empty);
    m_emptyState->setObjectName(QStringLiteral("emptyState"));
    m_column->addWidget(m_emptyState);

    m_heading = kavroLabel(QStringLiteral("Your projects"), KavroTextStyle::title2, KavroTextTone::primary, true);
    m_heading->setObjectName(QStringLiteral("projectsHeading"));
    m_column->addWidget(m_heading);
    // Cards are blocks of the column: 24 points apart.
    m_cardList = new QWidget;
    m_cards = new QVBoxLayout(m_cardList);
    m_cards->setContentsMargins(0, 0, 0, 0);
    m_cards->setSpacing(24);
    m_column->addWidget(m_cardList);
    // The stretch takes the spare height, so the blocks stay packed at the top of the column.
    m_column->addStretch(1);

    // Every model change, including those forwarded from the store and the capture sources,
    // updates the cards first and then matches the dialogs.
    connect(&m_model, &KavroHomeModel::changed, this, [this] {
        refresh();
        syncDialogs();
    });
    // The first pass fills the cards; no dialog needs syncing yet, as the model starts with no
    // selection and no pending deletion.
    refresh();
}

KavroHomeView::~KavroHomeView()
{
    // Only the ProjectCard records are freed here; their widgets belong to the card list, which
    // the layout made their parent.
    qDeleteAll(m_cardsByID);
}

struct KavroHomeView::ProjectCard {
    QWidget* card = nullptr;
    QLabel* symbol = nullptr;
    QLabel* title = nullptr;
    QLabel* state = nullptr;
    QLabel* date = nullptr;
    QAction* remove = nullptr;
    // Name of the symbol drawn into symbol, so updateCard renders a new pixmap only when the name
    // changes.
    QString shownSymbol;
};

QWidget* KavroHomeView::projectCard(const QUuid& projectID) const
{
    // value() gives null for an unknown ID, hence the null return.
    const ProjectCard* card = m_cardsByID.value(projectID);
    return card ? card->card : nullptr;
}

void KavroHomeView::refresh()
{
    const QList<KavroProject>& projects = m_model.projects().projects();
    const bool empty = projects.isEmpty();
    m_emptyState->setHidden(!empty);
    m_heading->setHidden(empty);
    m_cardList->setHidden(empty);

    QSet<QUuid> listed;
    for (qsizetype i = 0; i < projects.size(); ++i) {
        const KavroProject& project = projects.at(i);
        listed.insert(project.id);
        ProjectCard* card = m_cardsByID.value(project.id);
        if (!card) {
            card = makeCard(project.id);
            m_cardsByID.insert(project.id, card);
        }
        updateCard(*card, project);
        // Keep the store's order; moving a card in the layout leaves it (and its menu) alone.
        if (m_cards->indexOf(card->card) != i) {
            m_cards->removeWidget(card->card);
            m_cards->insertWidget(static_cast<int>(i), card->card);
        }
    }
    // Drops each card whose ID the store no longer lists; erase returns the next iterator, so the
    // loop goes on without a stale one.
    for (auto it = m_cardsByID.begin(); it != m_cardsByID.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        m_cards->removeWidget((*it)->card);
        (*it)->card->deleteLater();
        delete *it;
        it = m_cardsByID.erase(it);
    }
}

// Builds a card's widgets but leaves them empty; refresh fills them with updateCard and places the
// card in the layout.
KavroHomeView::ProjectCard* KavroHomeView::makeCard(const QUuid& id)
{
    auto* card = new ProjectCard;
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(12);
    rowLayout->setAlignment(Qt::AlignTop);

    // The ID without braces names the open button, the menu button and the card, so each can be
    // found by object name.
    const QString idText = id.toString(QUuid::WithoutBraces);
    auto* open = new CardButton;
    open->setObjectName(QStringLiteral("open:") + idText);
    auto* label = new QHBoxLayout(open);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(14);
    label->setAlignment(Qt::AlignTop);
    card->symbol = new QLabel;
    card->symbol->setFixedSize(26, 26);
    label->addWidget(card->symbol, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    card->title = kavroLabel(QString(), KavroTextStyle::headline);
    card->state = kavroLabel(QString(), KavroTextStyle::subheadline, KavroTextTone::secondary);
    card->state->setObjectName(QStringLiteral("state"));
    card->date = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::tertiary);
    // Transparent for mouse events, so a click on any text reaches the CardButton underneath.
    for (QLabel* l : {card->title, card->state, card->date}) {
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(l);
    }
    label->addLayout(texts, 1);
    // The chevron uses the window text colour at 45% opacity.
    QColor tertiary = palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.45f);
    label->addWidget(symbolLabel(QStringLiteral("chevron.right"), 14, tertiary), 0, Qt::AlignVCenter);
    // The handler holds only the ID by value, and openProject passes it straight to the open
    // action.
    connect(open, &QPushButton::clicked, this, [this, id] { m_model.openProject(id); });
    rowLayout->addWidget(open, 1);

    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("menu:") + idText);
    menuButton->setAutoRaise(true);
    // InstantPopup opens the menu on press, and the stylesheet hides the arrow that mode would
    // draw.
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setIcon(kavroSymbol(QStringLiteral("ellipsis"), palette().color(QPalette::WindowText)));
    menuButton->setStyleSheet(QStringLiteral("QToolButton { padding: 8px; } QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(menuButton);
    card->remove = menu->addAction(QStringLiteral("Delete project"));
    card->remove->setObjectName(QStringLiteral("deleteProject"));
    // The menu item only records the request; the confirmation opens through syncDialogs.
    connect(card->remove, &QAction::triggered, this, [this, id] { m_model.requestDeletion(id); });
    menuButton->setMenu(menu);
    rowLayout->addWidget(menuButton, 0, Qt::AlignTop);

    card->card = kavroGlassCard(row);
    card->card->setObjectName(QStringLiteral("card:") + idText);
    return card;
}

void KavroHomeView::updateCard(ProjectCard& card, const KavroProject& project)
{
    const KavroHomeModel::ProjectState state = KavroHomeModel::projectState(project);
    if (card.shownSymbol != state.symbol) {
        card.shownSymbol = state.symbol;
        card.symbol->setPixmap(kavroSymbolPixmap(state.symbol, QSize(26, 26), guidedAccent(), devicePixelRatioF()));
    }
    // The date is the project's last update, converted to local time and shown in the locale's
    // short format.
    const QString date =
        QLocale().toString(project.updatedAt.toDateTime().toLocalTime().date(), QLocale::ShortFormat);
    // Setting an unchanged text would still relayout the card.
    const std::pair<QLabel*, const QString&> texts[] = {
        {card.title, project.title}, {card.state, state.text}, {card.date, date}};
    for (const auto& [label, text] : texts) {
        if (label->text() != text)
            label->setText(text);
    }
    // A project held by either capture source cannot be queued for deletion from its menu;
    // confirmDeletion checks again in any case.
    card.remove->setEnabled(!m_model.isProjectBusy(project.id));
}

void KavroHomeView::syncDialogs()
{
    // A picker exists only while the model is selecting; the QPointer becomes null once
    // WA_DeleteOnClose deletes the dialog.
    if (m_model.selectingScript() && !m_picker) {
        auto* picker = new QDialog(window());
        picker->setObjectName(QStringLiteral("scriptPicker"));
        picker->setWindowTitle(QStringLiteral("Choose a script"));
        picker->setMinimumSize(500, 550);
        picker->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(picker);
        KavroPage* library =
            m_services.makeScriptLibrary([this](const KavroScript& script) { m_model.startProject(script); });
        layout->addWidget(library, 1);
        auto* buttons = new QDialogButtonBox;
        QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancel"));
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::rejected, picker, &QDialog::reject);
        // Closing the sheet in any way ends the selection.
        connect(picker, &QDialog::finished, this, [this] { m_model.setSelectingScript(false); });
        m_picker = picker;
        picker->open();
    } else if (!m_model.selectingScript() && m_picker) {
        // m_picker is cleared before close(), so a sync run during the close sees no picker and
        // does not close it a second time.
        QPointer<QDialog> picker = m_picker;
        m_picker = nullptr;
        picker->close();
    }

    if (m_model.deleting() && !m_confirmation) {
        auto* box = new QMessageBox(window());
        box->setObjectName(QStringLiteral("deleteConfirmation"));
        box->setIcon(QMessageBox::Warning);
        box->setTextFormat(Qt::PlainText);
        box->setText(QStringLiteral("Delete this project and its local recordings?"));
        box->setWindowTitle(QStringLiteral("Delete project"));
        QPushButton* remove = box->addButton(QStringLiteral("Delete project"), QMessageBox::DestructiveRole);
        remove->setObjectName(QStringLiteral("confirmDelete"));
        QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
        cancel->setObjectName(QStringLiteral("cancelDelete"));
        // Cancel is the default button, so Enter does not delete.
        box->setDefaultButton(cancel);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Any ending but the Delete button, Escape or a window close included, cancels; when the
        // model has already cleared the request, cancelDeletion does nothing.
        connect(box, &QMessageBox::finished, this, [this, box, remove] {
            if (box->clickedButton() == remove)
                m_model.confirmDeletion();
            else
                m_model.cancelDeletion();
        });
        m_confirmation = box;
        box->open();
    } else if (!m_model.deleting() && m_confirmation) {
        // The pending deletion ended elsewhere, so the box is closed, and the pointer is cleared
        // first as with the picker.
        QPointer<QMessageBox> box = m_confirmation;
        m_confirmation = nullptr;
        box->close();
    }
}

} // namespace kavro
