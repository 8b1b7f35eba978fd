#pragma once

#include "style/KavroPage.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

class QToolButton;

namespace kavro {

class KavroLinkCoordinator;
class KavroPrompterCanvas;

// The screen of a device in the Teleprompter role: the teleprompter canvas at
// display scale 1, as wide as the page, reporting its playhead to the
// coordinator, and under it, at the trailing end of a black strip, a row of
// play/pause, restart and settings buttons. The row is left out (the canvas
// takes the whole page) while a controlling device owns this teleprompter.
// Showing the screen asks the coordinator to catch up with the account. The
// settings dialog holds the appearance panel.
class KavroTeleprompterView : public KavroPage {
    Q_OBJECT
public:
    explicit KavroTeleprompterView(KavroLinkCoordinator& link, QWidget* parent = nullptr);

    KavroPrompterCanvas* canvas() const { return m_canvas; }
    QWidget* buttonRow() const { return m_buttons; }
    QToolButton* playButton() const { return m_play; }
    QToolButton* restartButton() const { return m_restart; }
    QToolButton* settingsButton() const { return m_settings; }
    // The symbol the play button shows ("pause.fill" while playing, else "play.fill").
    const QString& playSymbol() const { return m_playSymbol; }

    bool showingSettings() const { return m_settingsDialog != nullptr; }
    QDialog* settingsDialog() const { return m_settingsDialog; }
    void openSettings();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    KavroLinkCoordinator& m_link;
    KavroPrompterCanvas* m_canvas;
    QWidget* m_buttons;
    QToolButton* m_play;
    QToolButton* m_restart;
    QToolButton* m_settings;
    QString m_playSymbol;
    QPointer<QDialog> m_settingsDialog;
};

} // namespace kavro
