/*
 * Implements Avahi's AvahiPoll table on the Qt event loop. Each watch gets a read and a write
 * QSocketNotifier on its descriptor, each enabled only while its event is wanted. Each timeout
 * gets a single-shot QTimer started from the absolute deadline Avahi passes. The free functions
 * disable and disconnect the Qt objects and delete them later, because Avahi may free a watch or
 * timeout from inside its own callback.
 */
#include "link/AvahiQtPoll.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <sys/time.h>

#include <algorithm>
#include <limits>

// Avahi declares these as opaque structures; the poll implementation defines them.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent wanted = AvahiWatchEvent(0);
    // The event of the last dispatch, which is what watch_get_events returns.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    QSocketNotifier* reader = nullptr;
    QSocketNotifier* writer = nullptr;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QTimer* timer = nullptr;
};

namespace kavro {

namespace {

// The event is recorded before the callback, so a watch_get_events call made during the callback
// sees it.
void dispatch(AvahiWatch* watch, AvahiWatchEvent event)
{
    watch->happened = event;
    watch->callback(watch, watch->fd, event, watch->userdata);
}

void applyWanted(AvahiWatch* watch)
{
    // For example, wanting IN and OUT enables both notifiers, and wanting nothing pauses the
    // watch.
    watch->reader->setEnabled(watch->wanted & AVAHI_WATCH_IN);
    watch->writer->setEnabled(watch->wanted & AVAHI_WATCH_OUT);
}

AvahiWatch* watchNew(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata)
{
    auto* watch = new AvahiWatch;
    watch->fd = fd;
    watch->wanted = event;
    watch->callback = callback;
    watch->userdata = userdata;
    // The notifiers have no parent; only watchFree removes them.
    watch->reader = new QSocketNotifier(fd, QSocketNotifier::Read);
    watch->writer = new QSocketNotifier(fd, QSocketNotifier::Write);
    QObject::connect(watch->reader, &QSocketNotifier::activated, watch->reader,
                     [watch]() { dispatch(watch, AVAHI_WATCH_IN); });
    QObject::connect(watch->writer, &QSocketNotifier::activated, watch->writer,
                     [watch]() { dispatch(watch, AVAHI_WATCH_OUT); });
    applyWanted(watch);
    return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent event)
{
    watch->wanted = event;
    applyWanted(watch);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch)
{
    return watch->happened;
}

void watchFree(AvahiWatch* watch)
{
    // The watch may be freed from inside its own callback: the notifiers go
    // when control is back in the event loop.
    for (QSocketNotifier* notifier : {watch->reader, watch->writer}) {
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, nullptr, nullptr);
        notifier->deleteLater();
    }
    // The lambdas that captured the struct were disconnected above, so deleting it now leaves no
    // activation that could reach it.
    delete watch;
}

void arm(AvahiTimeout* timeout, const struct timeval* tv)
{
    // A null deadline disables the timeout until the next update.
    if (!tv) {
        timeout->timer->stop();
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    // Converts the absolute wall-clock deadline to milliseconds from now. For example, a deadline
    // of 10.5 s with now at 10.2 s gives 300 ms. A past deadline clamps to 0 and fires on the next
    // loop turn, and a very distant one clamps to the int maximum.
    const qint64 ms = (qint64(tv->tv_sec) - now.tv_sec) * 1000 + (qint64(tv->tv_usec) - now.tv_usec) / 1000;
    timeout->timer->start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
}

AvahiTimeout* timeoutNew(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback, void* userdata)
{
    auto* timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    timeout->timer->setSingleShot(true);
    QObject::connect(timeout->timer, &QTimer::timeout, timeout->timer,
                     [timeout]() { timeout->callback(timeout, timeout->userdata); });
    arm(timeout, tv);
    return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv)
{
    arm(timeout, tv);
}

void timeoutFree(AvahiTimeout* timeout)
{
    timeout->timer->stop();
    QObject::disconnect(timeout->timer, nullptr, nullptr, nullptr);
    // Same pattern as watchFree: stopped and disconnected now, and the timer itself deleted from
    // the event loop.
    timeout->timer->deleteLater();
    delete timeout;
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
{
    // userdata points at this object, but the callbacks never read it.
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;

} // namespace kavro
