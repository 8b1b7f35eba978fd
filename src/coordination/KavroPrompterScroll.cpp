/*
 * Drives the scrolling text. m_offset is the distance scrolled within m_contentHeight. tick
 * advances it by speed × display scale × elapsed time from the clock, drags move it directly, and
 * setState resets or repositions it when the play state, script, restart token or seek token
 * change. Reports pass progress and the content height divided by the display scale to the
 * playhead callback, and only once a positive height is known. The first setState only records the
 * state.
 */
#include "coordination/KavroPrompterScroll.h"

#include "base/Clock.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// `value` limited to lower...upper; a value that is not a number gives lower.
double limited(double value, double lower, double upper)
{
    if (std::isnan(value))
        return lower;
    return std::clamp(value, lower, upper);
}

} // namespace

// A zero, negative or non-finite display scale becomes 1.
KavroPrompterScroll::KavroPrompterScroll(double displayScale, PlayheadCallback onPlayhead, const Clock& clock)
    : m_displayScale(std::isfinite(displayScale) && displayScale > 0 ? displayScale : 1.0)
    , m_onPlayhead(std::move(onPlayhead))
    , m_clock(clock)
{
}

// The result is the larger of the minimum column and the width less twice the scaled margin. For
// example, a width of 800 with a margin of 48 at scale 2 gives 608, unless the minimum is larger.
// A width below the minimum gives the minimum.
double KavroPrompterScroll::columnWidth(double width, double sideMargin, double displayScale)
{
    const double margins = std::min(width - kMinimumColumnWidth, 2 * sideMargin * displayScale);
    const double column = width - margins;
    return std::isfinite(column) ? std::max(column, kMinimumColumnWidth) : kMinimumColumnWidth;
}

void KavroPrompterScroll::setState(TeleprompterState state)
{
    // `state` is this call's own copy: a report may bring the next state in
    // before the reactions to this one are done.
    const std::optional<TeleprompterState> previous = std::exchange(m_state, state);
    // The first state is only recorded; nothing is compared and nothing is reported.
    if (!previous)
        return;
    if (previous->isPlaying != state.isPlaying) {
        // Dropping the previous tick keeps paused time out of the next tick's elapsed time.
        m_previousTick.reset();
        report();
    }
    if (previous->restartToken != state.restartToken || previous->script != state.script) {
        m_offset = 0;
        m_previousTick.reset();
        // One call can report up to three times when several of these fields change together.
        report();
    }
    if (previous->seekToken != state.seekToken) {
        // Before a height is known, the content height is 0, so a seek lands at 0.
        m_offset = limited(state.seekProgress * m_contentHeight, 0, m_contentHeight);
        report();
    }
}

void KavroPrompterScroll::tick()
{
    const double now = m_clock.uptime();
    const double previous = m_previousTick.value_or(now);
    m_previousTick = now;
    if (playing() && !m_dragOrigin) {
        // A long stall advances at most kMaximumTickStep, and a clock that steps backwards gives
        // 0.
        const double elapsed = limited(now - previous, 0, kMaximumTickStep);
        const double advance = m_state->speed * m_displayScale * elapsed;
        // A speed that is not a usable number leaves the text where it is.
        if (std::isfinite(advance))
            m_offset = limited(std::min(m_offset + advance, m_contentHeight), 0, m_contentHeight);
    }
    ++m_telemetryTick;
    // While playing, the playhead is reported only every kTicksPerReport ticks.
    if (playing() && m_telemetryTick % kTicksPerReport == 0)
        report();
}

void KavroPrompterScroll::setState(TeleprompterState state, double height)
{
    const bool adopted = adoptHeight(height);
    const qint64 reportsBefore = m_reports;
    setState(std::move(state));
    // The height is adopted before the state, so a seek in this state already uses it. A height
    // change is reported once only if the state change itself produced no report.
    if (adopted && m_reports == reportsBefore)
        report();
}

bool KavroPrompterScroll::adoptHeight(double height)
{
    // The raw value is remembered even when it is unusable, so repeating the same invalid height
    // is ignored, while a valid height after an invalid one is still adopted.
    if (height == m_publishedHeight)
        return false;
    m_publishedHeight = height;
    if (!std::isfinite(height) || height <= 0)
        return false;
    m_contentHeight = height;
    return true;
}

void KavroPrompterScroll::publishHeight(double height)
{
    if (adoptHeight(height))
        report();
}

void KavroPrompterScroll::dragChanged(double translation)
{
    if (!std::isfinite(translation))
        return;
    // The origin is taken at the first change of a drag, and the translation is measured from
    // there. For example, an offset of 500 and a translation of 120 give 380. tick does not
    // advance the offset while a drag is in progress.
    if (!m_dragOrigin)
        m_dragOrigin = m_offset;
    m_offset = limited(*m_dragOrigin - translation, 0, m_contentHeight);
}

void KavroPrompterScroll::dragEnded()
{
    m_dragOrigin.reset();
    // A drag reports only when it ends, even if it moved nothing.
    report();
}

double KavroPrompterScroll::progress() const
{
    if (m_contentHeight <= 0)
        return 0;
    return limited(m_offset / m_contentHeight, 0, 1);
}

void KavroPrompterScroll::report()
{
    if (m_contentHeight > 0 && m_onPlayhead) {
        ++m_reports;
        // m_reports counts the reports, so the two-argument setState can tell whether one was
        // already sent.
        m_onPlayhead(progress(), m_contentHeight / m_displayScale);
    }
}

} // namespace kavro
