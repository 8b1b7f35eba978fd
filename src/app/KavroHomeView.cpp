#include "app/KavroHomeView.h"

#include "app/KavroPlaceholderScreens.h"
#include "app/KavroTextStyles.h"
#include "projects/ProjectStore.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroSymbols.h"

#include <QtCore/QLocale>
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
    explicit CardButton(QWidget* parent = nullptr) : QPushButton(parent)
    {
        setFlat(true);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        setStyleSheet(QStringLiteral("QPushButton { border: none; background: transparent; text-align: left; }"));
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QPushButton::sizeHint(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint(); }
};

} // namespace

KavroHomeView::KavroHomeView(ProjectStore& projects, KavroShellServices services, KavroHomeModel::OpenAction open,
                             QWidget* parent)
    : KavroPage(parent)
    , m_model(projects, *services.cameraService, *services.cameraRouter, std::move(open))
    , m_services(services)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* canvas = new KavroCanvasBackground;
    scroll->setWidget(canvas);
    outer->addWidget(scroll);

    auto* centring = new QHBoxLayout(canvas);
    centring->setContentsMargins(0, 0, 0, 0);
    m_columnWidget = new QWidget;
    m_columnWidget->setMaximumWidth(720);
    centring->addStretch(0);
    centring->addWidget(m_columnWidget, 1);
    centring->addStretch(0);

    m_column = new QVBoxLayout(m_columnWidget);
    m_column->setContentsMargins(24, 24, 24, 24);
    m_column->setSpacing(24);

    connect(&m_model, &KavroHomeModel::changed, this, [this] {
        rebuild();
        syncDialogs();
    });
    rebuild();
}

void KavroHomeView::rebuild()
{
    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }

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
    connect(start, &QAbstractButton::clicked, this, [this] { m_model.setSelectingScript(true); });
    m_column->addWidget(start);

    const QList<KavroProject>& projects = m_model.projects().projects();
    if (projects.isEmpty()) {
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
        auto* card = kavroGlassCard(empty);
        card->setObjectName(QStringLiteral("emptyState"));
        m_column->addWidget(card);
    } else {
        auto* heading = kavroLabel(QStringLiteral("Your projects"), KavroTextStyle::title2, KavroTextTone::primary, true);
        heading->setObjectName(QStringLiteral("projectsHeading"));
        m_column->addWidget(heading);
        for (const KavroProject& project : projects)
            m_column->addWidget(projectCard(project));
    }
    m_column->addStretch(1);
}

QWidget* KavroHomeView::projectCard(const KavroProject& project)
{
    const KavroHomeModel::ProjectState state = KavroHomeModel::projectState(project);
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(12);
    rowLayout->setAlignment(Qt::AlignTop);

    auto* open = new CardButton;
    open->setObjectName(QStringLiteral("open:") + project.id.toString(QUuid::WithoutBraces));
    auto* label = new QHBoxLayout(open);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(14);
    label->setAlignment(Qt::AlignTop);
    label->addWidget(symbolLabel(state.symbol, 26, guidedAccent()), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(6);
    auto* title = kavroLabel(project.title, KavroTextStyle::headline);
    title->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* stateText = kavroLabel(state.text, KavroTextStyle::subheadline, KavroTextTone::secondary);
    stateText->setObjectName(QStringLiteral("state"));
    auto* date = kavroLabel(QLocale().toString(project.updatedAt.toDateTime().toLocalTime().date(), QLocale::ShortFormat),
                            KavroTextStyle::caption, KavroTextTone::tertiary);
    for (QLabel* l : {title, stateText, date}) {
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(l);
    }
    label->addLayout(texts, 1);
    QColor tertiary = palette().color(QPalette::WindowText);
    tertiary.setAlphaF(0.45f);
    label->addWidget(symbolLabel(QStringLiteral("chevron.right"), 14, tertiary), 0, Qt::AlignVCenter);
    const QUuid id = project.id;
    connect(open, &QPushButton::clicked, this, [this, id] { m_model.openProject(id); });
    rowLayout->addWidget(open, 1);

    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("menu:") + project.id.toString(QUuid::WithoutBraces));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setIcon(kavroSymbol(QStringLiteral("ellipsis"), palette().color(QPalette::WindowText)));
    menuButton->setStyleSheet(QStringLiteral("QToolButton { padding: 8px; } QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(menuButton);
    QAction* remove = menu->addAction(QStringLiteral("Delete project"));
    remove->setObjectName(QStringLiteral("deleteProject"));
    remove->setEnabled(!m_model.isProjectBusy(id));
    connect(remove, &QAction::triggered, this, [this, id] { m_model.requestDeletion(id); });
    menuButton->setMenu(menu);
    rowLayout->addWidget(menuButton, 0, Qt::AlignTop);

    auto* card = kavroGlassCard(row);
    card->setObjectName(QStringLiteral("card:") + project.id.toString(QUuid::WithoutBraces));
    return card;
}

void KavroHomeView::syncDialogs()
{
    if (m_model.selectingScript() && !m_picker) {
        auto* picker = new QDialog(window());
        picker->setObjectName(QStringLiteral("scriptPicker"));
        picker->setWindowTitle(QStringLiteral("Choose a script"));
        picker->setMinimumSize(500, 550);
        picker->setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(picker);
        auto* library = new KavroScriptLibraryView([this](const KavroScript& script) { m_model.startProject(script); });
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
        box->setDefaultButton(cancel);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, [this, box, remove] {
            if (box->clickedButton() == remove)
                m_model.confirmDeletion();
            else
                m_model.cancelDeletion();
        });
        m_confirmation = box;
        box->open();
    } else if (!m_model.deleting() && m_confirmation) {
        QPointer<QMessageBox> box = m_confirmation;
        m_confirmation = nullptr;
        box->close();
    }
}

} // namespace kavro
