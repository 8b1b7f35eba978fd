#pragma once

// The review timeline as a widget: `KavroNativeTimeline` is what the review
// panel embeds and hands a configuration on every update; underneath it,
// `KavroTimelineHost` is a scroll area whose painted viewport shows the
// timeline through its controller and turns the mouse, the wheel, Esc and the
// application losing focus into the controller's gestures. Main thread only.

#include "review/KavroTimelineNativeController.h"
#include "review/ui/KavroNativeTimelineDrawing.h"

#include <QtCore/QPointF>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

namespace kavro {

class KavroTimelineHost : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr qreal cornerRadius = 16;

    explicit KavroTimelineHost(QWidget* parent = nullptr,
                               KavroNativeTimelineFonts fonts = KavroNativeTimelineFonts::system());
    ~KavroTimelineHost() override;

    KavroTimelineNativeController& controller() { return *m_controller; }
    const KavroNativeTimelineDrawing& drawing() const { return m_drawing; }

    // Hands the controller a new configuration, then scrolls where it says.
    void updateConfiguration(const KavroNativeTimelineConfiguration& configuration);
    // Ends any interaction without reporting it at once (the view goes away).
    void dismantle();

    // Before every press: any scroll under way stops where it is and the rest
    // of a flick's momentum is ignored.
    void stopScrolling();
    void updateDocumentSize();
    // Scrolls to `offset` as the program's own move: it never seeks.
    void scrollProgrammatically(qreal offset);

    // State, for the tests.
    bool isProgrammatic() const { return m_programmatic; }
    bool userIsScrolling() const { return m_userIsScrolling; }
    bool ignoresMomentum() const { return m_ignoreMomentum; }
    bool pressIsDirect() const { return m_direct; }
    std::optional<QPointF> pressPoint() const { return m_down; }

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void layoutViewport();
    void boundsChanged();
    void applicationStateChanged(Qt::ApplicationState state);
    void resetPress();
    qreal scrollOffset() const;
    void followAppearance();

    std::unique_ptr<KavroTimelineNativeController> m_controller;
    KavroNativeTimelineDrawing m_drawing;
    qreal m_offset = 0;              // the exact offset of the last programmatic scroll
    bool m_programmatic = false;     // the host itself is moving the scroll position
    bool m_userIsScrolling = false;  // a wheel event from the user is being handled
    bool m_ignoreMomentum = false;   // momentum wheel events are dropped until a non-momentum one
    bool m_direct = false;           // the current press began a drag or scrub in the controller
    std::optional<QPointF> m_down;   // where the current press went down, in visible coordinates
};

// The embeddable review timeline: it holds the configuration the panel gave
// last; leaving ends any interaction without reporting it at once.
class KavroNativeTimeline : public QWidget {
    Q_OBJECT
public:
    explicit KavroNativeTimeline(const KavroNativeTimelineConfiguration& configuration, QWidget* parent = nullptr,
                                 KavroNativeTimelineFonts fonts = KavroNativeTimelineFonts::system());
    ~KavroNativeTimeline() override;

    const KavroNativeTimelineConfiguration& configuration() const { return m_configuration; }
    void setConfiguration(const KavroNativeTimelineConfiguration& configuration);

    KavroTimelineHost* host() const { return m_host; }

private:
    KavroNativeTimelineConfiguration m_configuration;
    KavroTimelineHost* m_host;
};

} // namespace kavro
