/*
 * Builds the script library page: a scrolled, width-limited column holding the search bar with
 * "New script", a busy bar, an error line, an empty-state note and one card per script. The page
 * owns its KavroScriptLibrary. The library's changed signal and every search edit run refresh,
 * which rebuilds the cards only when the filtered list differs and then sets which of the error,
 * empty and busy widgets show. Loads start from showEvent and the Refresh key through runDetached.
 * A card's main button calls pick, while its pencil and context menu open the editor sheet or
 * delete; at most one sheet is open at a time, tracked by m_editor and m_editing.
 */
#include "account/ui/KavroScriptLibraryView.h"

#include "account/KavroScriptEditorModel.h"
#include "account/ui/KavroScriptEditor.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtGui/QShowEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStyleOption>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// A row's main area: one plain button whose label is the title, the start of
// the text and the word count.
class ScriptRowButton : public QAbstractButton {
public:
    // A focusable button whose visible content is the labels makeRow lays out inside it, so it
    // paints nothing of its own but a focus frame.
    explicit ScriptRowButton(QWidget* parent = nullptr) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // Size follows the inner layout that makeRow installs; before one is set the hint is an
    // invalid QSize.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    // Only the focus frame is drawn, and only while focused, so a keyboard user sees which row
    // Space or Enter would pick.
    void paintEvent(QPaintEvent*) override
    {
        if (!hasFocus())
            return;
        QPainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
};

void runDetached(QCoro::Task<void> task)
{
    // The task runs on by itself; the library reports its own failures.
    Q_UNUSED(task);
}

} // namespace

KavroScriptLibraryView::KavroScriptLibraryView(VrelV2Account& account, SettingsStore& settings, SelectAction onSelect,
                                               QWidget* parent)
    : KavroPage(parent)
    , m_library(account, settings)
    , m_onSelect(std::move(onSelect))
{
    setObjectName(QStringLiteral("scriptLibrary"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // No Tab stop of its own: Tab goes from control to control, and the
    // scroll area brings the focused one into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* canvas = new KavroCanvasBackground;
    scroll->setWidget(canvas);
    outer->addWidget(scroll);

    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(0, 0, 0, 0);
    auto* columnWidget = new QWidget;
    canvasLayout->addWidget(readableWidth(columnWidget, 720));
    auto* column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);

    auto* bar = new QHBoxLayout;
    bar->setSpacing(8);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("searchScripts"));
    m_search->setPlaceholderText(QStringLiteral("Search scripts"));
    m_search->setClearButtonEnabled(true);
    bar->addWidget(m_search, 1);
    m_newScript = new QToolButton;
    m_newScript->setObjectName(QStringLiteral("newScript"));
    m_newScript->setText(QStringLiteral("New script"));
    m_newScript->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_newScript->setIcon(kavroSymbol(QStringLiteral("plus"), palette().color(QPalette::ButtonText)));
    bar->addWidget(m_newScript);
    column->addLayout(bar);

    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("loading"));
    // A 0..0 range turns the bar into an indeterminate busy indicator rather than a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setMaximumWidth(160);
    column->addWidget(m_progress, 0, Qt::AlignHCenter);

    m_error = kavroLabel(QString(), KavroTextStyle::body, KavroTextTone::error);
    m_error->setObjectName(QStringLiteral("libraryError"));
    column->addWidget(m_error);
    m_empty = kavroLabel(QStringLiteral("No scripts yet. Add one now and save it for a future project."),
                         KavroTextStyle::body, KavroTextTone::secondary);
    m_empty->setObjectName(QStringLiteral("emptyLibrary"));
    column->addWidget(m_empty);

    m_rowList = new QWidget;
    m_rows = new QVBoxLayout(m_rowList);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(12);
    column->addWidget(m_rowList);
    // The stretch keeps the cards packed at the top when they do not fill the page.
    column->addStretch(1);

    // No script is passed, so the sheet opens for a new one.
    connect(m_newScript, &QToolButton::clicked, this, [this] { openEditor(std::nullopt); });
    connect(m_search, &QLineEdit::textChanged, this, &KavroScriptLibraryView::refresh);
    connect(&m_library, &KavroScriptLibrary::changed, this, &KavroScriptLibraryView::refresh);
    // The desktop's refresh key stands in for pulling the list down.
    auto* refreshKey = new QShortcut(QKeySequence::Refresh, this);
    // Fires only while focus is inside this page, so Refresh pressed on another screen does not
    // reload this library.
    refreshKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(refreshKey, &QShortcut::activated, this, &KavroScriptLibraryView::reload);
    // Sets the first visibility of the error, empty and busy widgets before any load has run.
    refresh();
}

// The sheet is parented to the window, not this page, so it would outlive the page without this
// delete; the QPointer yields null once the sheet has closed itself, and deleting null does
// nothing.
KavroScriptLibraryView::~KavroScriptLibraryView()
{
    // The sheet refers to this screen's library.
    delete m_editor.data();
}

QString KavroScriptLibraryView::navigationTitle() const
{
    // A set selection action makes the page a chooser, and the title says so.
    return m_onSelect ? QStringLiteral("Choose a script") : QStringLiteral("Scripts");
}

void KavroScriptLibraryView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window;
    // only shows the program itself causes fetch the list again.
    if (!event->spontaneous())
        reload();
}

void KavroScriptLibraryView::reload()
{
    runDetached(m_library.reload());
}

void KavroScriptLibraryView::pick(const KavroScript& script)
{
    if (m_onSelect)
        m_onSelect(script);
    else
        openEditor(script);
}

void KavroScriptLibraryView::openEditor(std::optional<KavroScript> script)
{
    // While a sheet is open, further requests are ignored, along with the script they named.
    if (m_editor)
        return;
    m_editing = QUuid::createUuid();
    auto* sheet = new KavroScriptEditor(m_library, std::move(script), window());
    // The sheet deletes itself when closed; finished then clears both m_editing and m_editor, so
    // the next openEditor call is accepted again.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this] {
        m_editing.reset();
        m_editor = nullptr;
    });
    m_editor = sheet;
    // open() shows the sheet window-modal and returns at once.
    sheet->open();
}

QMenu* KavroScriptLibraryView::makeRowMenu(const KavroScript& script, QWidget* parent)
{
    auto* menu = new QMenu(parent);
    // The actions capture the script by value and check the guarded pointer, so a menu still open
    // after a refresh acts on the script it was built for and does nothing once the page is gone.
    QPointer<KavroScriptLibraryView> self(this);
    QAction* edit = menu->addAction(QStringLiteral("Edit script"));
    edit->setObjectName(QStringLiteral("editScript"));
    connect(edit, &QAction::triggered, this, [self, script] {
        if (self)
            self->openEditor(script);
    });
    QAction* remove = menu->addAction(QStringLiteral("Delete script"));
    remove->setObjectName(QStringLiteral("deleteScript"));
    // The delete runs detached; the list updates when the library emits changed and refresh runs.
    connect(remove, &QAction::triggered, this, [self, script] {
        if (self)
            runDetached(self->m_library.deleteScript(script));
    });
    return menu;
}

QWidget* KavroScriptLibraryView::makeRow(const KavroScript& script)
{
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setAlignment(Qt::AlignTop);

    auto* open = new ScriptRowButton;
    open->setObjectName(QStringLiteral("openScript"));
    open->setAccessibleName(script.title);
    // The button's own layout holds the labels, and the button's size hints read it.
    auto* label = new QVBoxLayout(open);
    label->setContentsMargins(0, 8, 0, 8);
    label->setSpacing(6);
    QLabel* title = kavroLabel(script.title, KavroTextStyle::headline);
    QLabel* text = kavroLabel(script.original, KavroTextStyle::subheadline, KavroTextTone::secondary);
    // At most two lines of the text.
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QLabel* words = kavroLabel(KavroScriptListing::wordCountText(KavroScriptListing::wordCount(script.original)),
                               KavroTextStyle::caption, KavroTextTone::secondary);
    words->setObjectName(QStringLiteral("wordCount"));
    for (QLabel* part : {title, text, words}) {
        // The labels let mouse events through, so a click anywhere on the text lands on the
        // button.
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
        label->addWidget(part);
    }
    row->addWidget(open, 1, Qt::AlignTop);

    auto* edit = new QToolButton;
    edit->setObjectName(QStringLiteral("editScript"));
    edit->setAutoRaise(true);
    edit->setToolTip(QStringLiteral("Edit script"));
    edit->setIcon(kavroSymbol(QStringLiteral("pencil"), palette().color(QPalette::ButtonText)));
    row->addWidget(edit, 0, Qt::AlignTop);

    QWidget* card = kavroGlassCard(content);
    card->setObjectName(QStringLiteral("scriptRow"));
    card->setContextMenuPolicy(Qt::CustomContextMenu);
    // Each lambda copies the script, so the row keeps acting on the value it was built from until
    // refresh replaces the row.
    connect(open, &QAbstractButton::clicked, this, [this, script] { pick(script); });
    connect(edit, &QToolButton::clicked, this, [this, script] { openEditor(script); });
    connect(card, &QWidget::customContextMenuRequested, this, [this, card, script](const QPoint& at) {
        // The menu is parented to the page rather than the card and deletes itself once closed, so
        // it survives a refresh that deletes the card.
        QMenu* menu = makeRowMenu(script, this);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(card->mapToGlobal(at));
    });
    return card;
}

void KavroScriptLibraryView::refresh()
{
    const QList<KavroScript>& all = m_library.scripts();
    const QList<KavroScript> shown = KavroScriptListing::filtered(all, m_search->text());
    // Rows are rebuilt only when the filtered list changed or the layout's count disagrees with
    // it; an unchanged list leaves the existing cards, and their focus, in place.
    if (shown != m_shown || m_rows->count() != shown.size()) {
        m_shown = shown;
        // takeAt(0) returns null once the layout is empty, which ends the loop.
        while (QLayoutItem* item = m_rows->takeAt(0)) {
            if (QWidget* widget = item->widget()) {
                // hide takes the row off screen at once; deleteLater defers destruction, so a row
                // whose own click led here is not destroyed while its handler runs.
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
        for (const KavroScript& script : m_shown)
            m_rows->addWidget(makeRow(script));
    }
    const std::optional<QString>& error = m_library.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    // The empty note shows whenever nothing is listed and no load is running, which includes a
    // search that matches nothing.
    m_empty->setVisible(m_shown.isEmpty() && !m_library.loading());
    // The busy bar shows only while loading with nothing loaded yet; a reload with cards on screen
    // keeps them without the bar.
    m_progress->setVisible(m_library.loading() && all.isEmpty());
}

} // namespace kavro
