#pragma once

#include "review/KavroReviewTranscript.h"

#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QWidget>

#include <optional>

namespace kavro {

// The words of one section, each lit and filled as the playhead passes
// through it, wrapped by `KavroTranscriptWordFlow` and scrolled vertically.
// Painted: words are measured with QFontMetricsF and drawn as plain text.
class KavroTranscriptPhraseView : public QAbstractScrollArea {
    Q_OBJECT
public:
    explicit KavroTranscriptPhraseView(QWidget* parent = nullptr);

    // `identity` names the section shown: another one starts afresh (at the
    // top, following its current word once); the same one keeps its scroll
    // position and only follows the current word when that changes.
    void setPhrase(const KavroTranscriptPhrase& phrase, std::optional<qint64> identity);
    const KavroTranscriptPhrase& phrase() const { return m_phrase; }

    // The phrase's height grows with its words between these bounds and
    // scrolls beyond them.
    void setHeightRange(qreal minimum, qreal maximum);

    // Where each token's padded word sits, in content coordinates (before
    // scrolling), in `tokens` order.
    const QList<QRectF>& wordRects() const { return m_wordRects; }
    QFont wordFont() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Layout {
        QList<QRectF> words;
        qreal height = 0;
    };
    Layout layOut(qreal width) const;
    void relayout();
    void followIfPending();
    void scrollToCurrent();

    KavroTranscriptPhrase m_phrase;
    std::optional<qint64> m_identity;
    bool m_hasIdentity = false;
    std::optional<KavroTimedTranscript::Token::ID> m_current;
    bool m_followPending = true;
    QList<QRectF> m_wordRects;
    qreal m_contentHeight = 0;
    qreal m_minimumHeight = 0;
    qreal m_maximumHeight = QWIDGETSIZE_MAX;
};

// Whether a section's word timing was recognized, is estimated or is
// unavailable, with the section's timing notice as its accessible description.
class KavroWordTimingLabelView : public QWidget {
    Q_OBJECT
public:
    explicit KavroWordTimingLabelView(QWidget* parent = nullptr);

    void setLabel(const KavroReviewTranscript::WordTimingLabel& label);
    const KavroReviewTranscript::WordTimingLabel& label() const { return m_label; }
    // Orange for a warning, the secondary text colour otherwise.
    QColor textColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KavroReviewTranscript::WordTimingLabel m_label;
};

} // namespace kavro
