#pragma once

#include <QtWidgets/QWidget>

namespace kavro {

// A screen shown in a navigation stack: it names its navigation title and can
// hide the stack's back button while it must not be left.
class KavroPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    virtual QString navigationTitle() const { return {}; }
    virtual bool backHidden() const { return false; }

signals:
    void navigationChanged();
};

} // namespace kavro
