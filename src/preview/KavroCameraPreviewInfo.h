#pragma once

#include <QtCore/QString>

namespace kavro {

// A live preview as the user sees it: its size, whether it is Full HD, and
// the sentence shown. A description reporting a failure has size 0 × 0.
struct KavroCameraPreviewInfo {
    int width = 0;
    int height = 0;
    bool fullHD = false;
    QString detail;

    friend bool operator==(const KavroCameraPreviewInfo&, const KavroCameraPreviewInfo&) = default;
};

} // namespace kavro
