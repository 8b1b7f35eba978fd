#pragma once

// The collapsible guide to connecting an iPhone camera with USB: what to do
// on both devices, the two Personal Hotspot texts only while the link runs
// over the iPhone's USB network, the link's status, and a link to Apple's
// guide, opened in the browser. Collapsed until the user opens it. Main
// thread only.

#include <QtCore/QUrl>
#include <QtWidgets/QWidget>

class QLabel;
class QPushButton;

namespace kavro {

class KavroDisclosure;
class KavroWiredLinkStatus;

class KavroWiredSetupView final : public QWidget {
    Q_OBJECT
public:
    // Apple's support page on connecting an iPhone to a computer with USB
    // through Personal Hotspot.
    static const QUrl guideURL;

    // `wired` must outlive the view.
    explicit KavroWiredSetupView(KavroWiredLinkStatus& wired, QWidget* parent = nullptr);

    KavroDisclosure* group() const { return m_group; }
    QList<QLabel*> hotspotTexts() const { return {m_hotspot, m_hotspotSupport}; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* guideLink() const { return m_guide; }

private:
    void refresh();

    KavroWiredLinkStatus& m_wired;
    KavroDisclosure* m_group = nullptr;
    QLabel* m_hotspot = nullptr;
    QLabel* m_hotspotSupport = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_guide = nullptr;
};

} // namespace kavro
