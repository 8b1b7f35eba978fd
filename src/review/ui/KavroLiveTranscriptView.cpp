/*
 * Builds the two transcript blocks of the review screen. The live view stacks a header row over
 * either the no-transcript label or the phrase view, and `setContent` switches between them
 * according to whether the content has a section. The section view always shows its timing label
 * above a phrase of bounded height, and its caller supplies the section id.
 * `kavroLiveTranscriptCard` only wraps a live view in the shared glass card.
 */
#include "review/ui/KavroLiveTranscriptView.h"

#include "review/ui/KavroTranscriptPhraseView.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QFontMetricsF>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>

#include <cmath>

namespace kavro {

KavroLiveTranscriptView::KavroLiveTranscriptView(QWidget* parent)
    : QWidget(parent)
    , m_timingLabel(new KavroWordTimingLabelView)
    , m_phrase(new KavroTranscriptPhraseView)
    , m_noTranscript(kavroLabel(KavroReviewTranscript::noTranscriptText, KavroTextStyle::subheadline,
                                KavroTextTone::secondary))
{
    auto* title = kavroLabel(QStringLiteral("Live transcript"), KavroTextStyle::caption);
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(title, 0, Qt::AlignVCenter);
    header->addSpacing(4);
    header->addStretch(1);
    header->addWidget(m_timingLabel, 0, Qt::AlignVCenter);

    // The phrase takes whatever height the card gives it, at least one line.
    m_phrase->setHeightRange(std::ceil(QFontMetricsF(m_phrase->wordFont()).height()) + 2, QWIDGETSIZE_MAX);
    // Together with the stretch factor of 1 given when the phrase is added below, this lets the
    // phrase take all the card's spare height above its one-line minimum.
    m_phrase->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addLayout(header);
    layout->addWidget(m_noTranscript);
    layout->addWidget(m_phrase, 1);
    // Empty content has no section, so the view starts with only the title and the no-transcript
    // label visible.
    setContent({});
}

void KavroLiveTranscriptView::setContent(const KavroReviewTranscript::LiveTranscript& content)
{
    const bool hasSection = content.section.has_value();
    // The timing label needs both a section and a label to show.
    m_timingLabel->setVisible(hasSection && content.label);
    // The label text is updated even when it stays hidden, so it holds the latest label given.
    if (content.label)
        m_timingLabel->setLabel(*content.label);
    m_noTranscript->setVisible(!hasSection);
    m_phrase->setVisible(hasSection);
    if (hasSection) {
        // Without a section the phrase is hidden but keeps its earlier words and description.
        m_phrase->setPhrase(content.phrase, content.section->id);
        m_phrase->setAccessibleDescription(content.hint);
    }
}

KavroGlassSurface* kavroLiveTranscriptCard(KavroLiveTranscriptView* content)
{
    return kavroGlassCard(content);
}

KavroSectionTranscriptView::KavroSectionTranscriptView(QWidget* parent)
    : QWidget(parent)
    , m_timingLabel(new KavroWordTimingLabelView)
    , m_phrase(new KavroTranscriptPhraseView)
{
    // The range is fixed, so this block does not grow with its container the way the live phrase
    // does.
    m_phrase->setHeightRange(32, 76);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(m_timingLabel);
    layout->addWidget(m_phrase);
}

void KavroSectionTranscriptView::setContent(const KavroReviewTranscript::SectionTranscript& content,
                                            qint64 sectionID)
{
    m_timingLabel->setLabel(content.label);
    m_phrase->setPhrase(content.phrase, sectionID);
    m_phrase->setAccessibleDescription(content.hint);
}

} // namespace kavro
