#pragma once

#include <QtWidgets/QWidget>

namespace kavro {

// The softly tinted canvas placed behind a screen's content: the window
// colour, and three faint cyan and indigo gradients unless transparency is
// reduced or contrast increased. Children are laid out on top of it.
class KavroCanvasBackground : public QWidget {
    Q_OBJECT
public:
    explicit KavroCanvasBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace kavro
