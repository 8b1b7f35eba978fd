#pragma once

#include <QtWidgets/QWidget>

class QToolButton;
class QVBoxLayout;

namespace kavro {

// A disclosure group: a title button with a chevron ("chevron.right" while
// collapsed, "chevron.down" while expanded) over content that is shown only
// while expanded. The group, title included, uses the subheadline font in
// semibold weight; the content sits 8 points below the title.
//
// The expansion is state the screen owns: a click asks for the other state
// through `expansionRequested` and the screen answers with `setExpanded`,
// which never emits.
class KavroDisclosure : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentSpacing = 8;

    explicit KavroDisclosure(const QString& title, QWidget* parent = nullptr);

    QToolButton* titleButton() const { return m_title; }
    // The widget shown while expanded; the group takes it over. A previous
    // content is deleted.
    void setContent(QWidget* content);
    QWidget* content() const { return m_content; }

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);

Q_SIGNALS:
    void expansionRequested(bool expanded);

protected:
    void changeEvent(QEvent* event) override;

private:
    void sync();

    QToolButton* m_title = nullptr;
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_content = nullptr;
    bool m_expanded = false;
};

} // namespace kavro
