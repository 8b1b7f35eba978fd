/*
 * A dialog for editing one script's title and text, built around a KavroScriptEditorModel created
 * from the library and an optional script. The line edit and plain text edit feed the model's
 * setters. The model's changed signal calls refresh, which sets the Save button's text and state,
 * Cancel's state and the error line. Save runs the model's save coroutine and accepts only on
 * success while the dialog still exists. Cancel, Escape and the window's close button are all
 * refused while the model is saving.
 */
#include "account/ui/KavroScriptEditor.h"

#include "style/KavroCanvasBackground.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QPointer>
#include <QtGui/QCloseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// The editor's glass panel with its hairline outline: corner radius 12, the
// secondary text colour at a quarter opacity, one point wide.
class OutlinedSurface : public KavroGlassSurface {
public:
    OutlinedSurface() : KavroGlassSurface(12) {}

protected:
    void paintEvent(QPaintEvent* event) override
    {
        KavroGlassSurface::paintEvent(event);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor stroke = palette().color(QPalette::WindowText);
        // 0.68 × 0.25 gives an alpha of 0.17.
        stroke.setAlphaF(0.68f * 0.25f);
        painter.setPen(QPen(stroke, 1));
        painter.setBrush(Qt::NoBrush);
        // Insetting by half a point centres the one-point stroke on whole pixels inside shapeRect,
        // so its outer half is not clipped.
        painter.drawPath(continuousRoundedRect(shapeRect().adjusted(0.5, 0.5, -0.5, -0.5), 12));
    }
};

} // namespace

KavroScriptEditor::KavroScriptEditor(KavroScriptLibrary& library, std::optional<KavroScript> script, QWidget* parent)
    : QDialog(parent)
    , m_model(library, std::move(script))
{
    setObjectName(QStringLiteral("scriptEditor"));
    // The title is read once, at construction; refresh does not update it or the heading.
    setWindowTitle(m_model.navigationTitle());
    setMinimumSize(340, 420);
    resize(560, 560);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* canvas = new KavroCanvasBackground;
    outer->addWidget(canvas);

    auto* column = new QVBoxLayout(canvas);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    m_heading = kavroLabel(m_model.navigationTitle(), KavroTextStyle::headline);
    m_heading->setAlignment(Qt::AlignHCenter);
    column->addWidget(m_heading);

    m_titleField = new QLineEdit;
    m_titleField->setObjectName(QStringLiteral("scriptTitle"));
    m_titleField->setPlaceholderText(QStringLiteral("Script title"));
    // Both fields are filled before the connections below, so the initial text does not flow back
    // into the model's setters.
    m_titleField->setText(m_model.title());
    column->addWidget(m_titleField);

    m_text = new QPlainTextEdit;
    m_text->setObjectName(QStringLiteral("scriptText"));
    m_text->setPlainText(m_model.original());
    m_text->setFont(kavroFont(KavroTextStyle::body, m_text->font()));
    m_text->setMinimumHeight(280);
    m_text->setFrameShape(QFrame::NoFrame);
    // The panel shows through: the editor draws no background of its own.
    m_text->viewport()->setAutoFillBackground(false);
    // The stylesheet clears the frame's own background along with the viewport's fill.
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    auto* panel = new OutlinedSurface;
    auto* panelLayout = new QVBoxLayout(panel);
    // The margins are the glass surface's shadow margins plus 4, so the text sits inside the
    // panel's shape and not over its shadow.
    panelLayout->setContentsMargins(KavroGlassSurface::shadowMarginSide + 4, KavroGlassSurface::shadowMarginTop + 4,
                                    KavroGlassSurface::shadowMarginSide + 4, KavroGlassSurface::shadowMarginBottom + 4);
    panelLayout->addWidget(m_text);
    column->addWidget(panel, 1);

    column->addWidget(kavroLabel(QStringLiteral("Your exact words and line breaks are saved. Kavro Vrel does not "
                                                "rewrite your script."),
                                 KavroTextStyle::caption, KavroTextTone::secondary));
    m_error = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::error);
    m_error->setObjectName(QStringLiteral("editorError"));
    column->addWidget(m_error);

    auto* buttons = new QDialogButtonBox;
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_cancel->setObjectName(QStringLiteral("cancel"));
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_save->setObjectName(QStringLiteral("save"));
    // No default or auto-default buttons, so Return in the title field does not press Save or
    // Cancel.
    m_save->setDefault(false);
    m_save->setAutoDefault(false);
    m_cancel->setAutoDefault(false);
    column->addWidget(buttons);

    // Cancel goes through the overridden reject, which is refused while saving.
    connect(m_cancel, &QPushButton::clicked, this, &KavroScriptEditor::reject);
    // The coroutine's task is discarded; accepting happens inside runSave once the save finishes.
    connect(m_save, &QPushButton::clicked, this, [this] { runSave(); });
    connect(m_titleField, &QLineEdit::textChanged, &m_model, &KavroScriptEditorModel::setTitle);
    connect(m_text, &QPlainTextEdit::textChanged, this, [this] { m_model.setOriginal(m_text->toPlainText()); });
    connect(&m_model, &KavroScriptEditorModel::changed, this, &KavroScriptEditor::refresh);
    refresh();
}

void KavroScriptEditor::refresh()
{
    m_save->setText(m_model.saveButtonText());
    m_save->setEnabled(m_model.canSave());
    m_cancel->setEnabled(m_model.canCancel());
    const std::optional<QString> error = m_model.error();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

// The guard covers the dialog being destroyed while the save is awaited; accept then runs only if
// the dialog still exists and the model reports success.
QCoro::Task<void> KavroScriptEditor::runSave()
{
    QPointer<KavroScriptEditor> self(this);
    QCoro::Task<bool> saving = m_model.save();
    const bool saved = co_await std::move(saving);
    if (self && saved)
        accept();
}

void KavroScriptEditor::reject()
{
    // No way out while the service may be storing the script.
    if (m_model.saving())
        return;
    QDialog::reject();
}

void KavroScriptEditor::closeEvent(QCloseEvent* event)
{
    // Ignoring the event keeps the window's close button from closing the dialog mid-save, just as
    // reject does for Escape.
    if (m_model.saving()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace kavro
