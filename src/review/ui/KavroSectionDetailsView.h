#pragma once

// The selected section's details card: step to the previous or next section,
// keep or cut it, close the card, bring a boundary into view, move a boundary
// by one frame and restore a trimmed beginning. The card changes nothing
// itself: it reports what the user asked for, and the review panel shows the
// document that comes back. Main thread only.

#include "review/KavroClipTrimming.h"
#include "review/KavroReviewTranscript.h"

#include <QtWidgets/QLayout>
#include <QtWidgets/QWidget>

#include <optional>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace kavro {

class KavroSectionTranscriptView;

// Two widgets side by side, the first at the leading edge and the second at
// the trailing one, when their size hints fit the width; otherwise one above
// the other at the leading edge.
class KavroFirstFitLayout : public QLayout {
    Q_OBJECT
public:
    static constexpr int rowSpacing = 8;
    static constexpr int columnSpacing = 4;

    explicit KavroFirstFitLayout(QWidget* parent = nullptr);
    ~KavroFirstFitLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem* itemAt(int index) const override { return m_items.value(index); }
    QLayoutItem* takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

    // Whether the items sit side by side at this width (contents included).
    bool fitsInRow(int width) const;
    bool isRow() const { return m_row; }

private:
    QSize rowSize() const;
    QSize columnSize() const;

    QList<QLayoutItem*> m_items;
    bool m_row = true;
};

// One boundary's controls on a rounded background: show it (name and time),
// one frame earlier, one frame later.
class KavroBoundaryControl : public QWidget {
    Q_OBJECT
public:
    explicit KavroBoundaryControl(KavroClipTrimming::Boundary boundary, QWidget* parent = nullptr);

    void setContent(qint64 sectionNumber, double time, bool canMoveEarlier, bool canMoveLater);

    QPushButton* showButton() const { return m_show; }
    QToolButton* earlierButton() const { return m_earlier; }
    QToolButton* laterButton() const { return m_later; }
    QLabel* timeLabel() const { return m_time; }

Q_SIGNALS:
    void showRequested();
    void nudgeRequested(int step);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KavroClipTrimming::Boundary m_boundary;
    QPushButton* m_show;
    QLabel* m_time;
    QToolButton* m_earlier;
    QToolButton* m_later;
};

class KavroSectionDetailsView : public QWidget {
    Q_OBJECT
public:
    using Boundary = KavroClipTrimming::Boundary;

    // What the card shows of the selected section.
    struct Content {
        qint64 sectionNumber = 1;
        qint64 sectionID = 0;
        bool keep = false;
        bool hasPrevious = false;
        bool hasNext = false;
        double start = 0;
        double end = 0;
        bool canMoveStartEarlier = false;
        bool canMoveStartLater = false;
        bool canMoveEndEarlier = false;
        bool canMoveEndLater = false;
        std::optional<QString> restoreTitle;
        KavroReviewTranscript::SectionTranscript transcript;
        std::optional<QString> flag;
    };

    explicit KavroSectionDetailsView(QWidget* parent = nullptr);

    void setContent(const Content& content);

    QToolButton* previousButton() const { return m_previous; }
    QToolButton* nextButton() const { return m_next; }
    QCheckBox* keepSwitch() const { return m_keep; }
    QToolButton* closeButton() const { return m_close; }
    QLabel* titleLabel() const { return m_title; }
    KavroBoundaryControl* boundaryControl(Boundary boundary) const
    {
        return boundary == Boundary::start ? m_startControl : m_endControl;
    }
    KavroFirstFitLayout* boundaryLayout() const { return m_boundaries; }
    QPushButton* restoreButton() const { return m_restore; }
    KavroSectionTranscriptView* transcriptView() const { return m_transcript; }
    QLabel* flagLabel() const { return m_flag; }

Q_SIGNALS:
    void neighbourRequested(int offset);
    void keepChanged(bool keep);
    void closeRequested();
    void showRequested(KavroClipTrimming::Boundary boundary);
    void nudgeRequested(KavroClipTrimming::Boundary boundary, int step);
    void restoreRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolourFlag();

    QToolButton* m_previous;
    QToolButton* m_next;
    QCheckBox* m_keep;
    QToolButton* m_close;
    QLabel* m_title;
    KavroFirstFitLayout* m_boundaries;
    KavroBoundaryControl* m_startControl;
    KavroBoundaryControl* m_endControl;
    QPushButton* m_restore;
    KavroSectionTranscriptView* m_transcript;
    QLabel* m_flag;
};

} // namespace kavro
