/*
 * A widget that stacks a root page and the pages pushed over it in a QStackedWidget, under a bar
 * showing the top page's title and a back button. setRoot and setPushed swap pages in and out,
 * connect each new page's navigationChanged to refreshBar, and finish with refreshBar. refreshBar
 * then shows the top page, moves the keyboard onto it and updates the title, the back button and
 * the bar's visibility. The back button, the Back key shortcut and an Escape that nothing else
 * took all go through goBack. goBack pops nothing itself: it only emits backRequested so the owner
 * can rebuild the pushed list.
 */
#include "app/KavroNavigationStack.h"

#include <QtGui/QKeyEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

// The bar, back button and title are children of the stack, so Qt deletes them with it; the pages
// in m_pages go the same way unless setRoot or setPushed removes them first.
KavroNavigationStack::KavroNavigationStack(QWidget* parent)
    : QWidget(parent)
    , m_bar(new QWidget(this))
    , m_back(new QToolButton(m_bar))
    , m_title(new QLabel(m_bar))
    , m_pages(new QStackedWidget(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QHBoxLayout(m_bar);
    bar->setContentsMargins(12, 6, 12, 6);
    m_back->setText(QStringLiteral("‹ Back"));
    m_back->setObjectName(QStringLiteral("navigationBack"));
    m_back->setAutoRaise(true);
    m_title->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setWeight(QFont::DemiBold);
    m_title->setFont(titleFont);
    m_title->setAlignment(Qt::AlignCenter);
    bar->addWidget(m_back);
    bar->addWidget(m_title, 1);
    // Balances the back button so the title stays centred.
    auto* spacer = new QWidget(m_bar);
    // The width is read once, from the back button's size hint with its final text, so the spacer
    // mirrors the button and the stretched title sits in the true centre.
    spacer->setFixedWidth(m_back->sizeHint().width());
    bar->addWidget(spacer);

    layout->addWidget(m_bar);
    layout->addWidget(m_pages, 1);

    connect(m_back, &QToolButton::clicked, this, &KavroNavigationStack::goBack);
    // The desktop's "back" key (Alt+Left), anywhere in the stack's pages.
    auto* back = new QShortcut(QKeySequence::Back, this);
    // Window context lets the shortcut fire while focus is anywhere inside the pages, not just on
    // the stack widget itself.
    back->setContext(Qt::WindowShortcut); // only the stack on show answers it
    connect(back, &QShortcut::activated, this, &KavroNavigationStack::goBack);
    // With no pages yet, top() is null, the title is empty and nothing is pushed, so the whole bar
    // starts hidden.
    refreshBar();
}

void KavroNavigationStack::goBack()
{
    // isHidden reflects only an explicit hide from refreshBar, so the check holds even while the
    // window itself is not shown (isVisible would be false then).
    if (m_pushed.isEmpty() || m_back->isHidden())
        return;
    // The depth is one less than the pushed count: with three pushed pages it emits 2, asking the
    // owner to keep two and drop the top one.
    emit backRequested(static_cast<int>(m_pushed.size()) - 1);
}

void KavroNavigationStack::keyPressEvent(QKeyEvent* event)
{
    // Escape reaches the stack only when no field or control on the page
    // took it (dialogs are windows of their own and close on it first).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && !m_pushed.isEmpty()
        && !m_back->isHidden()) {
        goBack();
        return;
    }
    // Every other key, and Escape with modifiers or with nothing to pop, goes on to the base class
    // and so to the parent.
    QWidget::keyPressEvent(event);
}

void KavroNavigationStack::setRoot(KavroPage* root)
{
    // Setting the same root again would delete the page being installed, so it returns early.
    if (m_root == root)
        return;
    if (m_root) {
        m_pages->removeWidget(m_root);
        // Removed from the stack first so it is never current, then deleted later because it may
        // be the sender of the signal now running.
        m_root->deleteLater();
    }
    m_root = root;
    if (root) {
        // Index 0 keeps the root below every pushed page in the stacked widget's order.
        m_pages->insertWidget(0, root);
        connect(root, &KavroPage::navigationChanged, this, &KavroNavigationStack::refreshBar);
    }
    refreshBar();
}

KavroPage* KavroNavigationStack::root() const
{
    return m_root;
}

void KavroNavigationStack::setPushed(const QList<KavroPage*>& pages)
{
    for (const QPointer<KavroPage>& old : std::as_const(m_pushed)) {
        // A null QPointer means the page is already gone; pages still listed in the new list are
        // kept with their connection intact.
        if (old && !pages.contains(old.data())) {
            m_pages->removeWidget(old);
            old->deleteLater();
        }
    }
    m_pushed.clear();
    for (KavroPage* page : pages) {
        // Pages already held are neither added nor connected again, so navigationChanged never
        // reaches refreshBar twice for one page.
        if (m_pages->indexOf(page) < 0) {
            m_pages->addWidget(page);
            connect(page, &KavroPage::navigationChanged, this, &KavroNavigationStack::refreshBar);
        }
        m_pushed.append(page);
    }
    refreshBar();
}

QList<KavroPage*> KavroNavigationStack::pushed() const
{
    QList<KavroPage*> result;
    for (const QPointer<KavroPage>& page : m_pushed)
        result.append(page.data());
    return result;
}

KavroPage* KavroNavigationStack::top() const
{
    if (!m_pushed.isEmpty())
        return m_pushed.last();
    return m_root;
}

QString KavroNavigationStack::title() const
{
    return m_title->text();
}

bool KavroNavigationStack::backVisible() const
{
    return !m_back->isHidden();
}

void KavroNavigationStack::refreshBar()
{
    KavroPage* page = top();
    // Switching is done only on a real change, so a title-only update leaves focus where it is.
    if (page && m_pages->currentWidget() != page) {
        m_pages->setCurrentWidget(page);
        // The control that pushed or popped the page went with the old one:
        // the keyboard continues on the new page (Escape reaches this stack).
        QWidget* focus = QApplication::focusWidget();
        // Focus moves only when the stack is on screen and the focused widget is not already
        // inside the new page.
        if (isVisible() && (!focus || !page->isAncestorOf(focus)))
            page->setFocus(Qt::OtherFocusReason);
    }
    m_title->setText(page ? page->navigationTitle() : QString());
    // Back hides when nothing is pushed, or when the top page asks for it, for example during a
    // save.
    m_back->setHidden(m_pushed.isEmpty() || (page && page->backHidden()));
    // The bar disappears only when it has neither a title nor a back button to show.
    m_bar->setHidden(m_title->text().isEmpty() && m_back->isHidden());
}

} // namespace kavro
