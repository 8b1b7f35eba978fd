#pragma once

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QWidget>

namespace kavro {

// Groups glass surfaces that sit close together. On this desktop there is no
// shared glass container to merge them, so the group only lays its content
// out with the given spacing.
class KavroGlassGroup : public QWidget {
    Q_OBJECT
public:
    explicit KavroGlassGroup(qreal spacing, Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    void addWidget(QWidget* widget, int stretch = 0);
    qreal spacing() const { return m_spacing; }

private:
    qreal m_spacing;
    QBoxLayout* m_layout;
};

} // namespace kavro
