#pragma once

// The editor's review section and its analysis-failure block, over the
// editor model. Both follow the model through a queued update: the review
// panel calls the model from inside its own event handlers, and the views it
// holds must not be rebuilt inside the signal that started the change.

#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kavro {

class KavroDisclosure;
class KavroEditModel;
class KavroReviewTimeline;
class KavroTimelineDocument;

// "Review takes" with the kept and cut counts and "Undo", the project's script
// checks in a collapsed disclosure, the hint, and the place of the review
// panel (shown while a document exists).
class KavroReviewSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 8;
    static constexpr int flagsHeight = 80;
    static inline const QString hintText = QStringLiteral("Click a section to trim. Scroll to scrub.");

    explicit KavroReviewSection(KavroEditModel& model, QWidget* parent = nullptr);

    // "%lld kept · %lld cut" over every section, removed gaps included.
    static QString countsText(const std::optional<KavroTimelineDocument>& document);
    static QString checksTitle(qsizetype count);

    QLabel* counts() const { return m_counts; }
    QPushButton* undoButton() const { return m_undo; }
    // Null while the project holds no script checks.
    KavroDisclosure* checks() const { return m_checks; }
    // Where the review panel sits; shown only while a document exists.
    QWidget* panelPlace() const { return m_panelPlace; }
    // The review panel over the current document; null without one.
    KavroReviewTimeline* panel() const;

    // Brings the section up to the model now (the model's changes arrive queued).
    void sync();

    // The section takes the height its screen has left and gives way first:
    // it asks for none, so its wrapped texts never squeeze the blocks around it.
    bool hasHeightForWidth() const override { return false; }

private:
    void scheduleSync();
    void syncChecks(const QStringList& flags);
    void syncPanel();

    QPointer<KavroEditModel> m_model;
    QLabel* m_counts = nullptr;
    QPushButton* m_undo = nullptr;
    QVBoxLayout* m_layout = nullptr;
    KavroDisclosure* m_checks = nullptr;
    bool m_checksExpanded = false;
    std::optional<QStringList> m_shownFlags;
    QWidget* m_panelPlace = nullptr;
    QPointer<KavroReviewTimeline> m_panel;
    bool m_syncQueued = false;
};

// "Review silence cuts only" while there is an analysis and no sections, then
// the failure text of an unfinished auto edit. Hidden without a failure.
class KavroAnalysisFailureBlock : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 5;
    static inline const QString silenceOnlyTitle = QStringLiteral("Review silence cuts only");

    explicit KavroAnalysisFailureBlock(KavroEditModel& model, QWidget* parent = nullptr);

    QLabel* text() const { return m_text; }
    QPushButton* silenceOnlyButton() const { return m_button; }

    void sync();

private:
    QPointer<KavroEditModel> m_model;
    QLabel* m_text = nullptr;
    QPushButton* m_button = nullptr;
};

} // namespace kavro
