#pragma once

// KavroCameraPreviewLayout as a Qt layout. It asks for the largest area of
// its aspect ratio within the width it is given and its maximum height
// (height-for-width), and offers each child the whole area it received, each
// placed with its centre on the area's centre. A child takes the offered
// size within its own minimum and maximum sizes, so a child of fixed size
// stays that size and sits in the middle.
//
// Qt layouts cannot answer a width narrower than the one offered; where the
// area must be narrower than its parent, the parent sizes the host widget
// with sizeThatFits (KavroCameraPreviewFrame does).

#include "camera/KavroCameraPreviewLayout.h"

#include <QtCore/QList>
#include <QtWidgets/QLayout>

namespace kavro {

class KavroCameraPreviewWidgetLayout final : public QLayout {
    Q_OBJECT
public:
    explicit KavroCameraPreviewWidgetLayout(KavroCameraPreviewLayout rule, QWidget* parent = nullptr);
    ~KavroCameraPreviewWidgetLayout() override;

    const KavroCameraPreviewLayout& rule() const { return m_rule; }
    void setRule(KavroCameraPreviewLayout rule);

    // The whole-pixel size of the area for an offered width (margins
    // included): the rule's answer rounded to the nearest pixel.
    QSize sizeForWidth(int width) const;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    QSize sizeHint() const override;
    QSize minimumSize() const override;
    QSize maximumSize() const override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    QSize withMargins(const QSizeF& area) const;

    KavroCameraPreviewLayout m_rule;
    QList<QLayoutItem*> m_items;
};

} // namespace kavro
