#pragma once

#include "style/KavroPage.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace kavro {

// A stack of pages with a bar showing the top page's title and a back button.
// The stack owns its pages; `backRequested` asks the owner to pop to `depth`.
// Alt+Left, and Escape that no field or dialog took, do what the back button
// does while it shows.
class KavroNavigationStack : public QWidget {
    Q_OBJECT
public:
    explicit KavroNavigationStack(QWidget* parent = nullptr);

    // Replaces the root page; the pages above it are kept.
    void setRoot(KavroPage* root);
    KavroPage* root() const;
    // Makes the pages above the root exactly `pages` (the stack takes
    // ownership of new ones and deletes those no longer listed).
    void setPushed(const QList<KavroPage*>& pages);
    QList<KavroPage*> pushed() const;
    KavroPage* top() const;

    QString title() const;
    bool backVisible() const;

    // What the back button does, while it shows.
    void goBack();

signals:
    void backRequested(int depth);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refreshBar();

    QWidget* m_bar;
    QToolButton* m_back;
    QLabel* m_title;
    QStackedWidget* m_pages;
    QPointer<KavroPage> m_root;
    QList<QPointer<KavroPage>> m_pushed;
};

} // namespace kavro
