#pragma once

#include "protocol/VrelLinkPeer.h"
#include "protocol/VrelLinkRole.h"

#include <QtCore/QList>
#include <QtWidgets/QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kavro {

class KavroLinkCoordinator;
class KavroLinkEngineFacade;

// A compact status panel of the nearby link: whether this device's account is
// being verified, what advertising and discovery are doing, the role this
// device advertises, every discovered device with its role and connection
// state, the engine's error, and Refresh. It only reads the engine and the
// coordinator; Refresh restarts the link when nothing records and the camera
// is idle, and otherwise only refreshes discovery. Names, platforms, states
// and the error come from other devices and are shown as plain text.
class KavroNearbyDevicesView : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kHelpText =
        "Keep Kavro Vrel open on both devices and connected to the same local network. Only devices verified on "
        "the same account become selectable.";

    KavroNearbyDevicesView(KavroLinkCoordinator& link, KavroLinkEngineFacade& engine, QWidget* parent = nullptr);

    // "Control" for `vrel`, else the role's name capitalised.
    static QString roleName(VrelLinkRole role);

    QPushButton* refreshButton() const { return m_refresh; }
    QWidget* verifyingRow() const { return m_verifying; }
    QLabel* listenerLabel() const { return m_listener; }
    QLabel* discoveryLabel() const { return m_discovery; }
    QLabel* advertisedRoleLabel() const { return m_advertised; }
    QLabel* emptyLabel() const { return m_empty; }
    QLabel* errorLabel() const { return m_error; }

    // One shown device: its two lines.
    struct PeerRow {
        QString id;
        QLabel* title = nullptr;  // name · platform
        QLabel* detail = nullptr; // role · connection state
        bool ready = false;       // connected and account-verified: drawn green
    };
    const QList<PeerRow>& peerRows() const { return m_rows; }

    void refresh();

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshClicked();
    void rebuildPeers(const QList<VrelLinkPeer>& peers);

    KavroLinkCoordinator& m_link;
    KavroLinkEngineFacade& m_engine;
    QPushButton* m_refresh;
    QWidget* m_verifying;
    QProgressBar* m_progress;
    QLabel* m_listener;
    QLabel* m_discovery;
    QLabel* m_advertised;
    QWidget* m_peerList;
    QVBoxLayout* m_peerLayout;
    QLabel* m_empty;
    QLabel* m_error;
    QList<VrelLinkPeer> m_shownPeers;
    bool m_peersShown = false;
    QList<PeerRow> m_rows;
};

} // namespace kavro
