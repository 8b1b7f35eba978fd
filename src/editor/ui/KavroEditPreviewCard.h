#pragma once

// The editor's video preview card: the cut playback's picture (without
// controls) with its "Updating preview…" / "Keep a section to play your cut"
// overlay and "Expand video", the play button and the time readouts, the
// preview mode picker, the notice for a cut-away point and the retry row. It
// keeps no state: everything shown is read from the model and its playback.

#include "review/KavroCutPlayback.h"
#include "style/KavroGlassSurface.h"

#include <QtCore/QPointer>

#include <optional>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace kavro {

class KavroEditModel;
class KavroVideoPlayer;

class KavroEditPreviewCard : public KavroGlassSurface {
    Q_OBJECT
public:
    static constexpr int cornerRadius = 20;
    static constexpr int padding = 10;
    static constexpr int spacing = 7;
    static constexpr int videoCornerRadius = 14;
    static constexpr int controlSize = 44;

    static inline const QString preparingText = QStringLiteral("Updating preview…");
    static inline const QString emptyText = QStringLiteral("Keep a section to play your cut");
    static inline const QString expandText = QStringLiteral("Expand video");
    static inline const QString cutAwayText =
        QStringLiteral("This point is cut. Preview is at the nearest kept moment.");
    static inline const QString beforeAutoEditText = QStringLiteral("Before auto edit");
    static inline const QString retryText = QStringLiteral("Retry preview");

    explicit KavroEditPreviewCard(KavroEditModel& model, QWidget* parent = nullptr);

    // The play button's accessible name for the model's playback now.
    static QString playName(const KavroEditModel& model);
    // "Cut 0:12 / 0:40" or "Original 0:12 / 0:40".
    static QString playbackReadout(const KavroEditModel& model);
    // "Original 0:20 / 1:05", shown only while the selected cut plays.
    static QString sourceReadout(const KavroEditModel& model);

    // The picture's height, set by the screen's layout.
    void setVideoHeight(int height);
    int videoHeight() const;

    KavroVideoPlayer* videoPlayer() const { return m_player; }
    // Shows the playback's player here again (after another view took it).
    void reattachPlayer();

    QWidget* overlay() const { return m_overlay; }
    QLabel* overlayText() const { return m_overlayText; }
    QToolButton* expandButton() const { return m_expand; }
    QToolButton* playButton() const { return m_play; }
    QLabel* playbackLine() const { return m_playbackLine; }
    QLabel* sourceLine() const { return m_sourceLine; }
    QComboBox* modePicker() const { return m_mode; }
    QLabel* beforeAutoEdit() const { return m_beforeAutoEdit; }
    QLabel* cutAwayNotice() const { return m_cutAway; }
    QWidget* retryRow() const { return m_retryRow; }
    QLabel* retryMessage() const { return m_retryText; }
    QPushButton* retryButton() const { return m_retry; }

    void sync();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeOverlays();
    void roundVideoCorners();

    QPointer<KavroEditModel> m_model;
    std::optional<KavroCutPlayback::State> m_shownState;
    QWidget* m_video = nullptr;
    KavroVideoPlayer* m_player = nullptr;
    QWidget* m_overlay = nullptr;
    QProgressBar* m_spinner = nullptr;
    QLabel* m_overlayText = nullptr;
    QToolButton* m_expand = nullptr;
    QToolButton* m_play = nullptr;
    QLabel* m_playbackLine = nullptr;
    QLabel* m_sourceLine = nullptr;
    QComboBox* m_mode = nullptr;
    QLabel* m_beforeAutoEdit = nullptr;
    QLabel* m_cutAway = nullptr;
    QWidget* m_retryRow = nullptr;
    QLabel* m_retryText = nullptr;
    QPushButton* m_retry = nullptr;
};

} // namespace kavro
