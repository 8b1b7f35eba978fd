#pragma once

#include "review/KavroReviewTranscript.h"

#include <QtWidgets/QWidget>

class QLabel;

namespace kavro {

class KavroGlassSurface;
class KavroTranscriptPhraseView;
class KavroWordTimingLabelView;

// The live transcript card's content: the header row ("Live transcript" and,
// with a section at the playhead, its word-timing label), then the words of
// that section, or "No transcript at this source time." without one.
class KavroLiveTranscriptView : public QWidget {
    Q_OBJECT
public:
    explicit KavroLiveTranscriptView(QWidget* parent = nullptr);

    void setContent(const KavroReviewTranscript::LiveTranscript& content);

    KavroWordTimingLabelView* timingLabel() const { return m_timingLabel; }
    KavroTranscriptPhraseView* phraseView() const { return m_phrase; }
    QLabel* noTranscriptLabel() const { return m_noTranscript; }

private:
    KavroWordTimingLabelView* m_timingLabel;
    KavroTranscriptPhraseView* m_phrase;
    QLabel* m_noTranscript;
};

// The live transcript on the shared card look.
KavroGlassSurface* kavroLiveTranscriptCard(KavroLiveTranscriptView* content);

// The section details' transcript block: the section's word-timing label,
// then its words, 32 to 76 points high, never following the playhead.
class KavroSectionTranscriptView : public QWidget {
    Q_OBJECT
public:
    explicit KavroSectionTranscriptView(QWidget* parent = nullptr);

    void setContent(const KavroReviewTranscript::SectionTranscript& content, qint64 sectionID);

    KavroWordTimingLabelView* timingLabel() const { return m_timingLabel; }
    KavroTranscriptPhraseView* phraseView() const { return m_phrase; }

private:
    KavroWordTimingLabelView* m_timingLabel;
    KavroTranscriptPhraseView* m_phrase;
};

} // namespace kavro
