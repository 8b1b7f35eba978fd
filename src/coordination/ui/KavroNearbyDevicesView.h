#pragma once

#include "protocol/VrelLinkPeer.h"
#include "protocol/VrelLinkRole.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace kavro {

class KavroLinkCoordinator;
class KavroLinkEngineFacade;

// A compact status panel of the nearby link: whether this device's account is
// being verified, one sentence on what advertising and discovery are doing
// and the role this device shows itself as, every discovered device with its
// role and connection state, the engine's error, and Refresh. While the link
// only waits for the system's discovery service and this device shows the
// script itself, the engine's message is a note rather than an error. It only reads the engine and the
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

    // The role as the rest of the program names it: "Control", "Camera",
    // "Teleprompter".
    static QString roleName(VrelLinkRole role);
    // The engine's two status lines and its role as one sentence (empty when
    // the engine says nothing).
    static QString statusSentence(const QString& listener, const QString& discovery, std::optional<VrelLinkRole> role);

    QPushButton* refreshButton() const { return m_refresh; }
    QWidget* verifyingRow() const { return m_verifying; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* emptyLabel() const { return m_empty; }
    QLabel* errorLabel() const { return m_error; }
    QLabel* noteLabel() const { return m_note; }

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
    QLabel* m_status;
    QWidget* m_peerList;
    QVBoxLayout* m_peerLayout;
    QLabel* m_empty;
    QLabel* m_error;
    QLabel* m_note;
    QList<VrelLinkPeer> m_shownPeers;
    bool m_peersShown = false;
    QList<PeerRow> m_rows;
};

} // namespace kavro
