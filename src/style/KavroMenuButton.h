#pragma once

#include <QtWidgets/QToolButton>

namespace kavro {

// A tool button that opens its menu and shows its label alone. The stock
// indicator of such a button is drawn in its bottom corner with no room set
// aside for it, over the label's text; the label (symbol and text) is what
// these menus are known by, so the indicator is left out.
class KavroMenuButton : public QToolButton {
    Q_OBJECT
public:
    explicit KavroMenuButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kavro
