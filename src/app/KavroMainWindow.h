#pragma once

#include <QtWidgets/QMainWindow>

namespace kavro {

// The application's one window, "Kavro Vrel".
class KavroMainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 780;
    static constexpr int defaultHeight = 840;
    static constexpr int minimumWidth = 480;
    static constexpr int minimumHeight = 640;

    // Shows `root` as the window's content (the window takes ownership).
    explicit KavroMainWindow(QWidget* root = nullptr, QWidget* parent = nullptr);
};

} // namespace kavro
