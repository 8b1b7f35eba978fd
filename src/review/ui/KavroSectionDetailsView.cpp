/*
 * Builds the details card for one selected section: a header row with previous, next, Keep and
 * close, a title, start and end boundary controls, a restore button, the section transcript and a
 * flag label. The view only displays a Content value given through setContent and turns clicks
 * into signals. Each boundary control emits plain show and nudge signals, and the view re-emits
 * them tagged with their boundary. KavroFirstFitLayout places the two boundary controls in one row
 * when they fit, otherwise stacked in a column. The flag text is kept orange across appearance and
 * palette changes.
 */
#include "review/ui/KavroSectionDetailsView.h"

#include "model/DurationLabels.h"
#include "review/KavroReviewPanel.h"
#include "review/ui/KavroLiveTranscriptView.h"
#include "style/KavroAppearance.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <algorithm>

namespace kavro {

namespace {

// The side of every square symbol button, also used as the minimum height of the Keep checkbox and
// restore button.
constexpr int kButtonSide = 44;

// A plain symbol button clickable over its whole 44-point square; its symbol
// follows the appearance.
QToolButton* symbolButton(const QString& symbol, const QString& accessibleName, QWidget* owner)
{
    // The button gets no parent here; the caller's layout adopts it. Its appearance connection is
    // bound to owner's lifetime.
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setFixedSize(kButtonSide, kButtonSide);
    button->setIconSize(QSize(18, 18));
    button->setAccessibleName(accessibleName);
    button->setToolTip(accessibleName);
    const auto paintSymbol = [button, symbol] {
        button->setIcon(kavroSymbol(symbol, button->palette().color(QPalette::ButtonText)));
    };
    paintSymbol();
    QObject::connect(&KavroAppearance::shared(), &KavroAppearance::changed, owner, paintSymbol);
    return button;
}

QFont semibold(QFont font)
{
    // Works on a copy of the font, so the caller's font is left unchanged.
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

KavroFirstFitLayout::KavroFirstFitLayout(QWidget* parent)
    : QLayout(parent)
{
    // No margins by default, so the size calculations below measure only items and spacing.
    setContentsMargins(0, 0, 0, 0);
}

KavroFirstFitLayout::~KavroFirstFitLayout()
{
    // QLayout subclasses own their items; takeAt returns nullptr once the list is empty, which
    // ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void KavroFirstFitLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
}

QLayoutItem* KavroFirstFitLayout::takeAt(int index)
{
    // Out-of-range indexes return nullptr, as QLayout expects.
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

// Row size: widths summed plus rowSpacing between neighbours, height of the tallest item. Example:
// two items of 156×44 give 312 + rowSpacing wide and 44 high. An empty layout gets no spacing,
// because the gap count is floored at 0.
QSize KavroFirstFitLayout::rowSize() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : m_items) {
        const QSize hint = item->sizeHint();
        width += hint.width();
        height = std::max(height, hint.height());
    }
    width += rowSpacing * std::max<int>(int(m_items.size()) - 1, 0);
    const QMargins margins = contentsMargins();
    return QSize(width, height).grownBy(margins);
}

// Column size: width of the widest item, heights summed plus columnSpacing between items. Two
// 156×44 items give 156 wide and 88 + columnSpacing high.
QSize KavroFirstFitLayout::columnSize() const
{
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : m_items) {
        const QSize hint = item->sizeHint();
        width = std::max(width, hint.width());
        height += hint.height();
    }
    height += columnSpacing * std::max<int>(int(m_items.size()) - 1, 0);
    return QSize(width, height).grownBy(contentsMargins());
}

// The preferred size is the row and the minimum is the column, so the layout can shrink to one
// item's width.
QSize KavroFirstFitLayout::sizeHint() const
{
    return rowSize();
}

QSize KavroFirstFitLayout::minimumSize() const
{
    return columnSize();
}

bool KavroFirstFitLayout::fitsInRow(int width) const
{
    return rowSize().width() <= width;
}

int KavroFirstFitLayout::heightForWidth(int width) const
{
    // The reported height follows the arrangement that setGeometry would choose at this width.
    return fitsInRow(width) ? rowSize().height() : columnSize().height();
}

void KavroFirstFitLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    // The arrangement is decided on each geometry pass and stored in m_row.
    m_row = fitsInRow(rect.width());
    const QRect area = rect.marginsRemoved(contentsMargins());
    if (m_row) {
        const int height = rowSize().height() - contentsMargins().top() - contentsMargins().bottom();
        for (qsizetype i = 0; i < m_items.size(); ++i) {
            const QSize hint = m_items[i]->sizeHint();
            // The first at the leading edge, the last at the trailing one, the
            // flexible space between them.
            const int x = i == 0 ? area.left() : area.right() + 1 - hint.width();
            // Each item is centred vertically within the row's content height.
            const int y = area.top() + (height - hint.height()) / 2;
            m_items[i]->setGeometry(QRect(QPoint(x, y), hint));
        }
        return;
    }
    int y = area.top();
    for (QLayoutItem* item : m_items) {
        const QSize hint = item->sizeHint();
        // In the column each item is capped at the area's width and placed top to bottom,
        // separated by columnSpacing.
        item->setGeometry(QRect(QPoint(area.left(), y), QSize(std::min(hint.width(), area.width()), hint.height())));
        y += hint.height() + columnSpacing;
    }
}

KavroBoundaryControl::KavroBoundaryControl(KavroClipTrimming::Boundary boundary, QWidget* parent)
    : QWidget(parent)
    , m_boundary(boundary)
    , m_show(new QPushButton)
    , m_time(kavroLabel({}, KavroTextStyle::caption2, KavroTextTone::secondary))
    , m_earlier(symbolButton(QStringLiteral("minus"), KavroSectionDetails::nudgeAccessibleName(boundary, -1), this))
    , m_later(symbolButton(QStringLiteral("plus"), KavroSectionDetails::nudgeAccessibleName(boundary, 1), this))
{
    // The show button's label: the boundary's name over its time.
    auto* name = kavroLabel(KavroSectionDetails::boundaryName(boundary), KavroTextStyle::caption);
    name->setFont(semibold(name->font()));
    for (QLabel* label : {name, m_time}) {
        label->setWordWrap(false);
        label->setAlignment(Qt::AlignHCenter);
        // Transparent to the mouse, so clicks on the labels reach the show button beneath them.
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    m_show->setFlat(true);
    m_show->setFixedSize(68, kButtonSide);
    // The name and time labels are laid out inside the push button and centred between two
    // stretches.
    auto* lines = new QVBoxLayout(m_show);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    lines->addStretch(1);
    lines->addWidget(name);
    lines->addWidget(m_time);
    lines->addStretch(1);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_show);
    row->addWidget(m_earlier);
    row->addWidget(m_later);
    // A fixed size policy keeps the control at its hint: a 68-wide show button beside two 44-point
    // nudge buttons.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    connect(m_show, &QPushButton::clicked, this, &KavroBoundaryControl::showRequested);
    // Earlier nudges with −1 and later with +1; the receiver supplies the boundary.
    connect(m_earlier, &QToolButton::clicked, this, [this] { Q_EMIT nudgeRequested(-1); });
    connect(m_later, &QToolButton::clicked, this, [this] { Q_EMIT nudgeRequested(1); });
}

void KavroBoundaryControl::setContent(qint64 sectionNumber, double time, bool canMoveEarlier, bool canMoveLater)
{
    // The time is shown as minutes, seconds and milliseconds; the show button's accessible name
    // includes the section number and boundary.
    m_time->setText(formatMinutesSecondsMillis(time));
    m_show->setAccessibleName(KavroSectionDetails::showAccessibleName(sectionNumber, m_boundary, time));
    m_earlier->setEnabled(canMoveEarlier);
    m_later->setEnabled(canMoveLater);
}

void KavroBoundaryControl::paintEvent(QPaintEvent*)
{
    // The quaternary fill: the text colour, very faint.
    QColor fill = palette().color(QPalette::WindowText);
    // The fill is the window-text colour at 8% opacity, in a rounded rectangle with corner radius
    // 8.
    fill.setAlphaF(0.08F);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(continuousRoundedRect(QRectF(rect()), 8), fill);
}

KavroSectionDetailsView::KavroSectionDetailsView(QWidget* parent)
    : QWidget(parent)
    , m_previous(symbolButton(QStringLiteral("chevron.up"), QStringLiteral("Previous section"), this))
    , m_next(symbolButton(QStringLiteral("chevron.down"), QStringLiteral("Next section"), this))
    , m_keep(new QCheckBox(QStringLiteral("Keep")))
    , m_close(symbolButton(QStringLiteral("xmark"), QStringLiteral("Close section details"), this))
    , m_title(kavroLabel({}, KavroTextStyle::caption, KavroTextTone::secondary))
    , m_boundaries(new KavroFirstFitLayout)
    , m_startControl(new KavroBoundaryControl(Boundary::start))
    , m_endControl(new KavroBoundaryControl(Boundary::end))
    , m_restore(new QPushButton)
    , m_transcript(new KavroSectionTranscriptView)
    , m_flag(kavroNameLabel({}, KavroTextStyle::caption))
{
    // The Keep checkbox uses a semibold caption font and the shared button height.
    m_keep->setFont(semibold(kavroFont(KavroTextStyle::caption, m_keep->font())));
    m_keep->setMinimumHeight(kButtonSide);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(4);
    header->addWidget(m_previous, 0, Qt::AlignVCenter);
    header->addWidget(m_next, 0, Qt::AlignVCenter);
    header->addSpacing(2);
    header->addStretch(1);
    header->addWidget(m_keep, 0, Qt::AlignVCenter);
    header->addWidget(m_close, 0, Qt::AlignVCenter);

    m_boundaries->addWidget(m_startControl);
    m_boundaries->addWidget(m_endControl);

    m_restore->setFlat(true);
    m_restore->setFont(kavroFont(KavroTextStyle::caption, m_restore->font()));
    m_restore->setMinimumHeight(kButtonSide);
    m_restore->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    layout->addLayout(header);
    layout->addWidget(m_title);
    layout->addLayout(m_boundaries);
    layout->addWidget(m_restore, 0, Qt::AlignLeading);
    layout->addWidget(m_transcript);
    layout->addWidget(m_flag);
    // The trailing stretch keeps the content at the top when the card is taller than it.
    layout->addStretch(1);
    // The flag gets its orange before any content arrives.
    recolourFlag();

    connect(m_previous, &QToolButton::clicked, this, [this] { Q_EMIT neighbourRequested(-1); });
    connect(m_next, &QToolButton::clicked, this, [this] { Q_EMIT neighbourRequested(1); });
    // Forwarded directly; setContent blocks this checkbox's signals while it shows the document's
    // value.
    connect(m_keep, &QCheckBox::toggled, this, &KavroSectionDetailsView::keepChanged);
    connect(m_close, &QToolButton::clicked, this, &KavroSectionDetailsView::closeRequested);
    // The boundary is captured by value, so each control's clicks are re-emitted with its own
    // boundary.
    for (const Boundary boundary : {Boundary::start, Boundary::end}) {
        KavroBoundaryControl* control = boundaryControl(boundary);
        connect(control, &KavroBoundaryControl::showRequested, this, [this, boundary] { Q_EMIT showRequested(boundary); });
        connect(control, &KavroBoundaryControl::nudgeRequested, this,
                [this, boundary](int step) { Q_EMIT nudgeRequested(boundary, step); });
    }
    connect(m_restore, &QPushButton::clicked, this, &KavroSectionDetailsView::restoreRequested);
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, &KavroSectionDetailsView::recolourFlag);
}

void KavroSectionDetailsView::setContent(const Content& content)
{
    m_previous->setEnabled(content.hasPrevious);
    m_next->setEnabled(content.hasNext);
    {
        // Showing the document's value is no change by the user.
        const QSignalBlocker quiet(m_keep);
        m_keep->setChecked(content.keep);
    }
    m_keep->setAccessibleName(KavroSectionDetails::keepAccessibleName(content.sectionNumber));
    m_title->setText(QStringLiteral("Section %1").arg(content.sectionNumber));
    m_startControl->setContent(content.sectionNumber, content.start, content.canMoveStartEarlier,
                               content.canMoveStartLater);
    m_endControl->setContent(content.sectionNumber, content.end, content.canMoveEndEarlier, content.canMoveEndLater);
    // The restore button appears only when Content carries a restore title.
    m_restore->setVisible(content.restoreTitle.has_value());
    if (content.restoreTitle)
        m_restore->setText(*content.restoreTitle);
    m_transcript->setContent(content.transcript, content.sectionID);
    m_flag->setVisible(content.flag.has_value());
    // With no flag, the text is also cleared, so no stale flag stays behind.
    m_flag->setText(content.flag.value_or(QString()));
}

void KavroSectionDetailsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // A palette change can reset the flag's colour, so the orange is applied again.
    if (event->type() == QEvent::PaletteChange)
        recolourFlag();
}

void KavroSectionDetailsView::recolourFlag()
{
    QPalette palette = m_flag->palette();
    // The orange follows the current colour scheme. Returning early when it already matches avoids
    // a redundant setPalette and the palette-change event it would cause.
    const QColor orange = colors::orange(KavroAppearance::shared().colorScheme());
    if (palette.color(QPalette::WindowText) == orange)
        return;
    palette.setColor(QPalette::WindowText, orange);
    m_flag->setPalette(palette);
}

} // namespace kavro
