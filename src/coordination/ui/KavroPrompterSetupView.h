#pragma once

#include "style/KavroPage.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUuid>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kavro {

class KavroLinkCoordinator;
class KavroNearbyDevicesView;
class KavroPrompterCanvas;
class KavroPrompterChoiceCard;
class KavroPrompterControls;

// Where the user chooses, for one project, the device that shows the script
// while recording: this computer or a connected, verified teleprompter of the
// account. Beside the choices: the nearby devices, the coordinator's error, a
// small live test-scroll preview and the appearance panel. The screen keeps no
// choice of its own; it shows the coordinator's values and calls its
// operations. While a take or a busy camera holds another project, a warning
// shows and the choices, the test scroll and the appearance are disabled; the
// preview stays live and the nearby panel usable.
//
// Shown (not a spontaneous show, such as a window coming back from being
// minimised) it prepares the project's teleprompter; hidden the same way
// (the screen is left) it stops a test scroll, unless a take holds another
// project or this one records.
//
// The column is readable-width and padded; the screen that embeds it scrolls it.
class KavroPrompterSetupView : public KavroPage {
    Q_OBJECT
public:
    static constexpr auto kWarningText =
        "Finish or recover the recording in its original project before changing the teleprompter.";
    static constexpr auto kExplanationText =
        "Use this screen, or another computer, iPad or iPhone signed in to your account and set to Teleprompter.";
    static constexpr auto kNoRemoteText =
        "Open Kavro Vrel on the other device and select the Teleprompter role in Account settings.";
    static constexpr double kPreviewScale = 0.38;
    static constexpr int kPreviewHeight = 210;
    static constexpr qreal kPreviewRadius = 18;

    KavroPrompterSetupView(QUuid projectID, QString script, KavroLinkCoordinator& link, QWidget* parent = nullptr);

    const QUuid& projectID() const { return m_projectID; }
    const QString& script() const { return m_script; }

    // "This device" first, then one card per eligible teleprompter.
    QList<KavroPrompterChoiceCard*> choiceCards() const;
    QWidget* warning() const { return m_warning; }
    QLabel* noRemoteHint() const { return m_noRemote; }
    QLabel* errorLine() const { return m_error; }
    QPushButton* playButton() const { return m_play; }
    QPushButton* restartButton() const { return m_restart; }
    KavroPrompterCanvas* preview() const { return m_preview; }
    KavroPrompterControls* appearance() const { return m_controls; }
    KavroNearbyDevicesView* nearby() const { return m_nearby; }
    // The symbol of the test-scroll button ("pause.fill" while playing, else "play.fill").
    const QString& playSymbol() const { return m_playSymbol; }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void rebuildRemoteCards();
    void refreshPlayButton(bool force);
    void refreshColors();

    const QUuid m_projectID;
    const QString m_script;
    KavroLinkCoordinator& m_link;
    QWidget* m_warning = nullptr;
    QLabel* m_warningIcon = nullptr;
    QLabel* m_warningText = nullptr;
    KavroPrompterChoiceCard* m_thisDevice = nullptr;
    QWidget* m_remoteList = nullptr;
    QVBoxLayout* m_remoteLayout = nullptr;
    QList<KavroPrompterChoiceCard*> m_remoteCards;
    QLabel* m_noRemote = nullptr;
    KavroNearbyDevicesView* m_nearby = nullptr;
    QLabel* m_error = nullptr;
    QWidget* m_testRow = nullptr;
    QPushButton* m_play = nullptr;
    QPushButton* m_restart = nullptr;
    KavroPrompterCanvas* m_preview = nullptr;
    KavroPrompterControls* m_controls = nullptr;
    QString m_playSymbol;
    // What the remote cards were made from: identity, title, subtitle.
    QList<std::tuple<QString, QString, QString>> m_shownChoices;
};

} // namespace kavro
