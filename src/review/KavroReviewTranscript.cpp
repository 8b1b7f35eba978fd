/*
 * Turns a timeline document and an optional silence analysis into what the review panel displays.
 * The cache's build runs the timed-transcript tokenizer once over every section, groups the tokens
 * by section id and derives at most one timing notice per section; refresh keeps the cache while
 * the document and analysis key compare equal. liveTranscript and sectionTranscript read one
 * section's cached tokens and pair them with a source time and a highlight flag in a
 * KavroTranscriptPhrase, whose methods decide per word whether it is lit, how far it is filled and
 * which word is current. KavroTranscriptWordFlow lays measured word sizes out in wrapping rows.
 */
#include "review/KavroReviewTranscript.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kavro {

using Token = KavroTimedTranscript::Token;
using Timing = KavroTimedTranscript::Timing;

namespace {

bool anyTiming(const QList<Token>& tokens, Timing timing)
{
    // An empty list gives false, so a section without tokens matches no timing at all.
    return std::any_of(tokens.begin(), tokens.end(), [timing](const Token& token) { return token.timing == timing; });
}

QList<Token> sectionTokens(const std::optional<KavroReviewTranscriptCache>& cache, qint64 sectionID)
{
    // A missing cache and a section id absent from the hash both give an empty list.
    return cache ? cache->tokensBySection.value(sectionID) : QList<Token>();
}

QString exclusionHint(const KavroTranscriptPhrase& phrase)
{
    // The excluded hint appears exactly when the phrase cannot highlight.
    return phrase.canHighlight ? QString() : KavroReviewTranscript::excludedHint;
}

} // namespace

KavroReviewAnalysisKey KavroReviewAnalysisKey::of(const std::optional<PhoneSilenceAnalysis>& analysis)
{
    // Without an analysis the key is the default one (not available, zero bits, no levels), so two
    // absent analyses compare equal and any present analysis differs from absence.
    if (!analysis)
        return {};
    return {true, std::bit_cast<quint64>(analysis->fps), analysis->levels};
}

KavroReviewTranscriptCache KavroReviewTranscriptCache::build(const KavroTimelineDocument& document,
                                                             const std::optional<PhoneSilenceAnalysis>& analysis)
{
    QList<KavroTimedTranscript::Section> sections;
    // Each section goes in with its annotation's transcript, or with none when the section has no
    // annotation entry.
    for (const KavroTimelineDocument::Section& section : document.sections()) {
        const auto annotation = document.annotations().constFind(section.id);
        sections.append({section.id, section.start, section.end,
                         annotation == document.annotations().cend() ? std::nullopt
                                                                     : std::optional(annotation->transcript)});
    }
    // Without an analysis the tokenizer gets a frame rate of 0 and no levels.
    QList<Token> tokens = KavroTimedTranscript::tokens(
        document.sourceWords(), document.sourceDuration(), document.frameDuration(), sections,
        analysis ? analysis->fps : 0, analysis ? std::optional(analysis->levels) : std::nullopt);
    // Sorting before grouping keeps each section's list in the order that currentTokenID scans
    // backwards.
    KavroTimedTranscript::sortTokens(tokens);

    KavroReviewTranscriptCache cache{document, KavroReviewAnalysisKey::of(analysis),
                                     KavroTimedTranscript::groupedBySection(tokens), {}};
    for (const KavroTimelineDocument::Section& section : document.sections()) {
        const QList<Token> group = cache.tokensBySection.value(section.id);
        // Unavailable wins over estimated: a section holding both kinds gets only the unavailable
        // notice, and a section with no tokens gets no notice at all.
        if (anyTiming(group, Timing::unavailable))
            cache.noticesBySection.insert(section.id,
                                          QStringLiteral("Word timing is unavailable. Check the original audio."));
        else if (anyTiming(group, Timing::estimated))
            cache.noticesBySection.insert(section.id,
                                          QStringLiteral("Word timing is estimated. Check the original audio."));
    }
    return cache;
}

bool KavroReviewTranscriptCache::refresh(std::optional<KavroReviewTranscriptCache>& cache,
                                         const KavroTimelineDocument& document,
                                         const std::optional<PhoneSilenceAnalysis>& analysis)
{
    // The documents first: the key's levels are a linear scan.
    if (cache && cache->document == document && cache->analysisKey == KavroReviewAnalysisKey::of(analysis))
        return false;
    // An absent cache, a changed document or a different analysis key all lead here; the true
    // result tells the caller that the token lists were replaced.
    cache = build(document, analysis);
    return true;
}

std::optional<Token::ID> KavroTranscriptPhrase::currentTokenID() const
{
    if (!canHighlight)
        return std::nullopt;
    // Scanning from the back makes the later token win when spans overlap: tokens over 1.0 to 2.0
    // and 1.8 to 2.5 at time 1.9 give the second.
    for (auto it = tokens.crbegin(); it != tokens.crend(); ++it) {
        if (it->placement(sourceTime) == Token::Placement::inside)
            return it->id;
    }
    return std::nullopt;
}

QString KavroTranscriptPhrase::emptyText() const
{
    // An empty fallback is replaced by the shared no-transcript sentence, so the returned text is
    // never empty.
    return fallback.isEmpty() ? KavroReviewTranscript::noTranscriptText : fallback;
}

QString KavroTranscriptPhrase::accessibilityLabel() const
{
    // Without tokens the label reads the same text the card shows.
    if (tokens.isEmpty())
        return emptyText();
    QStringList words;
    for (const Token& token : tokens)
        words.append(token.text);
    return words.join(QLatin1Char(' '));
}

bool KavroTranscriptPhrase::isLit(const Token& token) const
{
    // Only the after placement or disabled highlighting leaves a word unlit, so words not yet
    // reached are lit as well.
    return canHighlight && token.placement(sourceTime) != Token::Placement::after;
}

double KavroTranscriptPhrase::progress(const Token& token) const
{
    // The negated comparison also rejects NaN bounds, and an empty or reversed span gives 0
    // instead of dividing by zero or less.
    if (!canHighlight || token.timing == Timing::unavailable || !std::isfinite(sourceTime)
        || !(token.sourceStart < token.sourceEnd))
        return 0;
    // A span too wide for a double divides to 0 or NaN (an infinite end): NaN reads as 0.
    const double share = (sourceTime - token.sourceStart) / (token.sourceEnd - token.sourceStart);
    // For a span from 2.0 to 3.0, time 2.25 gives 0.25, time 3.5 clamps to 1 and time 1.0 clamps
    // to 0.
    return std::isnan(share) ? 0 : std::clamp(share, 0.0, 1.0);
}

double KavroTranscriptPhrase::fillOpacity(const Token& token) const
{
    // The opacity ignores canHighlight: it depends only on whether the time is inside the word.
    return token.placement(sourceTime) == Token::Placement::inside ? 0.34 : 0.15;
}

KavroTranscriptWordFlow::Arrangement KavroTranscriptWordFlow::arrange(const QList<QSizeF>& wordSizes,
                                                                      double width) const
{
    // A NaN width becomes 1 and any width below 1 is raised to 1; an infinite width passes through
    // unchanged.
    const double available = std::isnan(width) ? 1 : std::max(width, 1.0);
    Arrangement result;
    double x = 0;
    double y = 0;
    double rowHeight = 0;
    for (const QSizeF& size : wordSizes) {
        // The x > 0 test keeps a row's first word in place: with width 100 and spacing 3, words 60
        // and 50 wide put the second at 63, where 63 + 50 exceeds 100, so it starts the next row
        // at y = 60's row height + 3.
        if (x > 0 && x + size.width() > available) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        result.origins.append({x, y});
        // A word wider than the row is offered the row width, but x still advances by its natural
        // width below.
        result.proposedWidths.append(std::min(size.width(), available));
        x += size.width() + spacing;
        rowHeight = std::max(rowHeight, size.height());
    }
    // The height ends at the last row's bottom without trailing spacing; no words give a height of
    // 0.
    result.size = {available, y + rowHeight};
    return result;
}

namespace KavroReviewTranscript {

std::optional<KavroTimelineDocument::Section> sectionAtPlayhead(const KavroTimelineDocument& document,
                                                                 double sourceTime)
{
    const auto& sections = document.sections();
    // The first section in list order whose half-open range holds the time wins; NaN fails both
    // comparisons.
    for (const KavroTimelineDocument::Section& section : sections) {
        if (section.start <= sourceTime && sourceTime < section.end)
            return section;
    }
    // The source's exact end lies outside every half-open range, so it is mapped to the last
    // section explicitly.
    if (sourceTime == document.sourceDuration() && !sections.isEmpty())
        return sections.last();
    return std::nullopt;
}

WordTimingLabel wordTimingLabel(const std::optional<KavroReviewTranscriptCache>& cache, qint64 sectionID)
{
    const QList<Token> tokens = sectionTokens(cache, sectionID);
    const QString hint = cache ? cache->noticesBySection.value(sectionID) : QString();
    // An empty token list reads as unavailable even though build gives such a section no notice,
    // so its hint is empty.
    if (tokens.isEmpty() || anyTiming(tokens, Timing::unavailable))
        return {QStringLiteral("Word timing unavailable"), true, hint};
    if (anyTiming(tokens, Timing::estimated))
        return {QStringLiteral("Estimated word timing"), true, hint};
    return {QStringLiteral("Recognized word timing"), false, hint};
}

LiveTranscript liveTranscript(const KavroTimelineDocument& document,
                              const std::optional<KavroReviewTranscriptCache>& cache, double sourceTime,
                              KavroCutPlayback::Mode mode)
{
    LiveTranscript live;
    // Without a section the label stays unset and the default phrase has no tokens and no
    // highlighting, so it shows the no-transcript text.
    live.section = sectionAtPlayhead(document, sourceTime);
    if (!live.section)
        return live;
    const qint64 id = live.section->id;
    live.label = wordTimingLabel(cache, id);
    const auto annotation = document.annotations().constFind(id);
    // Original mode highlights even cut sections; the annotation transcript becomes the fallback
    // and the phrase follows the source.
    live.phrase = {sectionTokens(cache, id), sourceTime, live.section->keep || mode == KavroCutPlayback::Mode::original,
                   annotation == document.annotations().cend() ? QString() : annotation->transcript, true};
    live.hint = exclusionHint(live.phrase);
    return live;
}

SectionTranscript sectionTranscript(const KavroTimelineDocument& document,
                                    const std::optional<KavroReviewTranscriptCache>& cache, qint64 sectionID,
                                    const QString& fallback, double sourceTime, KavroCutPlayback::Mode mode)
{
    const auto& sections = document.sections();
    // An id that matches no section counts as not kept.
    const bool kept = std::any_of(sections.begin(), sections.end(), [sectionID](const auto& section) {
        return section.id == sectionID && section.keep;
    });
    SectionTranscript block;
    block.label = wordTimingLabel(cache, sectionID);
    // Unlike the live card, this phrase takes its fallback from the caller and does not follow the
    // source.
    block.phrase = {sectionTokens(cache, sectionID), sourceTime, kept || mode == KavroCutPlayback::Mode::original,
                    fallback, false};
    block.hint = exclusionHint(block.phrase);
    return block;
}

} // namespace KavroReviewTranscript

} // namespace kavro
