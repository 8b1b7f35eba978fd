#pragma once

#include "protocol/TeleprompterState.h"

#include <QtCore/QtGlobal>

#include <functional>
#include <optional>
#include <utility>

namespace kavro {

class Clock;

// The scroll position of one teleprompter canvas and the rules that move it:
// the timer tick, the reactions to the play state, restart, new script and
// seek requests, the measured text height and the drag. The canvas widget
// feeds it and paints what it says; it holds no business state, and the
// position it keeps is learnt elsewhere only through playhead reports.
//
// Lengths are in scaled points (the canvas's own pixels); the reported height
// is divided by the display scale, so it is in points at scale 1. Times are
// the clock's monotonic uptime. Main thread only.
class KavroPrompterScroll {
public:
    // progress in 0...1, height in points at display scale 1.
    using PlayheadCallback = std::function<void(double progress, double height)>;

    // The largest time one tick may advance the text by, so a late or stalled
    // timer never makes it jump.
    static constexpr double kMaximumTickStep = 0.1;
    // While playing, every sixth tick reports: ten reports a second at 60 ticks.
    static constexpr int kTicksPerReport = 6;

    // A display scale that is not positive and finite counts as 1.
    KavroPrompterScroll(double displayScale, PlayheadCallback onPlayhead, const Clock& clock);

    double displayScale() const { return m_displayScale; }
    // The last state given; none before the first.
    const std::optional<TeleprompterState>& state() const { return m_state; }

    // The width of the text column in a canvas `width` wide: the side margins
    // (scaled) never leave less than 40, and a canvas narrower than 40 still
    // gets a 40-wide column.
    static double columnWidth(double width, double sideMargin, double displayScale);
    static constexpr double kMinimumColumnWidth = 40;

    // The state to follow. The first one is taken as it is; later ones react
    // to changes of the play state (the next tick measures no time, then a
    // report), of the restart token or the script (back to the top, the next
    // tick measures no time, then a report) and of the seek token (a jump to
    // the seek progress, then a report), in that order.
    void setState(TeleprompterState state);
    // A state together with the height of its laid-out script: the height is
    // adopted first (as publishHeight does, without a report of its own), so
    // a seek that comes with a new script lands in the new text and every
    // report made carries the new height; when no reaction reported, a new
    // height is reported once.
    void setState(TeleprompterState state, double height);

    // One timer event.
    void tick();

    // The height of the laid-out text column as the layout publishes it.
    // Only a value different from the previously published one counts; of
    // those, zero, negative and non-finite heights are ignored (the last
    // usable height is kept), others are adopted and reported. The offset is
    // not adjusted.
    void publishHeight(double height);

    // The vertical translation of a drag in progress since it began (down is
    // positive): dragging up advances the text. The offset stays within the
    // text while the drag lasts, and the tick does not move it.
    void dragChanged(double translation);
    // The end of a drag in progress: reports where it left the text.
    void dragEnded();

    double offset() const { return m_offset; }
    double contentHeight() const { return m_contentHeight; }
    std::optional<double> previousTick() const { return m_previousTick; }
    qint64 telemetryTick() const { return m_telemetryTick; }
    std::optional<double> dragOrigin() const { return m_dragOrigin; }
    bool dragging() const { return m_dragOrigin.has_value(); }
    // offset / contentHeight limited to 0...1; 0 without a height.
    double progress() const;

private:
    bool playing() const { return m_state && m_state->isPlaying; }
    // True when a usable new height was adopted.
    bool adoptHeight(double height);
    void report();

    double m_displayScale;
    PlayheadCallback m_onPlayhead;
    const Clock& m_clock;
    std::optional<TeleprompterState> m_state;
    double m_offset = 0;
    double m_contentHeight = 0;
    double m_publishedHeight = 0;
    std::optional<double> m_previousTick;
    qint64 m_telemetryTick = 0;
    qint64 m_reports = 0;
    std::optional<double> m_dragOrigin;
};

} // namespace kavro
