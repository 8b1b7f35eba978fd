#pragma once

// The collapsible guide to connecting an iPhone camera with USB: what to do
// on both devices, the two Personal Hotspot texts only while the link runs
// over the iPhone's USB network, the link's status, and a button that opens
// this computer's network settings, where that USB network shows (absent when
// the desktop has no settings program we know). Collapsed until the user
// opens it. Main thread only.

#include "platform/NetworkSettings.h"

#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace kavro {

class KavroDisclosure;
class KavroWiredLinkStatus;

class KavroWiredSetupView final : public QWidget {
    Q_OBJECT
public:
    // `wired` must outlive the view. The desktop's own network settings.
    explicit KavroWiredSetupView(KavroWiredLinkStatus& wired, QWidget* parent = nullptr);
    // With the settings program found (or none) and how it is started.
    KavroWiredSetupView(KavroWiredLinkStatus& wired, std::optional<NetworkSettingsProgram> settings,
                        NetworkSettingsOpener opener, QWidget* parent = nullptr);

    KavroDisclosure* group() const { return m_group; }
    QList<QLabel*> hotspotTexts() const { return {m_hotspot, m_hotspotSupport}; }
    QLabel* statusLabel() const { return m_status; }
    QPushButton* settingsButton() const { return m_settings; }

private:
    void refresh();

    KavroWiredLinkStatus& m_wired;
    KavroDisclosure* m_group = nullptr;
    QLabel* m_hotspot = nullptr;
    QLabel* m_hotspotSupport = nullptr;
    QLabel* m_status = nullptr;
    QPushButton* m_settings = nullptr;
};

} // namespace kavro
