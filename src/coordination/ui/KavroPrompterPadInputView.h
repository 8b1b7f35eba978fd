#pragma once

#include "coordination/KavroPrompterGesturePolicy.h"

#include <QtCore/QPointF>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtWidgets/QWidget>

namespace kavro {

class Clock;
class KavroLinkCoordinator;
class KavroPrompterPadContent;

// The whole surface of the teleprompter control pad, for one project: it
// shows the pad's content and takes every click and wheel movement itself.
// One click pauses, two resume, three restart, acted on one double-click
// interval after the last release (so a double click never pauses first);
// a usable scroll moves the text at once and drops a click not yet acted on.
// Actions go to the coordinator's `control`; its refusals show as its error.
class KavroPrompterPadInputView : public QWidget {
    Q_OBJECT
public:
    // `clock` (not owned; the system clock when none) gives the uptime.
    KavroPrompterPadInputView(QUuid projectID, KavroLinkCoordinator& link, QWidget* parent = nullptr,
                              const Clock* clock = nullptr);

    const QUuid& projectID() const { return m_projectID; }
    const KavroPrompterGesturePolicy& clicks() const { return m_clicks; }
    bool clickPending() const { return m_pendingClick.isActive(); }
    KavroPrompterPadContent* content() const { return m_content; }

    // Drops the pending clicks and their resolution.
    void resetClicks();

    static constexpr auto kAccessibleName = "Teleprompter control pad";
    static constexpr auto kAccessibleDescription =
        "Click once to pause, twice to resume, three times to restart. Scroll to pause and move the text.";

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void press(const QPointF& position);
    void resolve();

    QUuid m_projectID;
    KavroLinkCoordinator& m_link;
    const Clock& m_clock;
    KavroPrompterGesturePolicy m_clicks;
    QTimer m_pendingClick;
    KavroPrompterPadContent* m_content;
    // Qt reports no triple clicks: presses are counted here.
    int m_pressCount = 0;
    double m_lastPressTime = 0;
    QPointF m_lastPressPosition;
};

} // namespace kavro
