#pragma once

// Keeps a listener that accepts through a level-triggered socket notifier
// from spinning while accepting fails for a reason that lasts.
//
// When the process is out of descriptors (EMFILE, ENFILE) or the kernel out
// of memory for a socket (ENOBUFS, ENOMEM), `accept4` fails while the
// listening socket stays readable: a handler that only returns is called
// again at once, a core burns for as long as the shortage lasts, and the
// listener's own connections, whose ends would free descriptors, wait
// behind it. Such an error switches the notifier off; accepting resumes
// after a short delay, or as soon as one of the listener's own connections
// (those given to watch()) is gone, whichever comes first. Passing errors
// (EAGAIN, ECONNABORTED, EINTR) leave the notifier on.
//
// Lives on the notifier's thread.

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cerrno>

namespace kavro {

class AcceptPause final : public QObject {
public:
    // Before a retry when no connection of the listener ended meanwhile:
    // short enough that a client waits little once descriptors are back,
    // long enough that the retries cost nothing.
    static constexpr int kRetryMs = 100;

    explicit AcceptPause(QSocketNotifier* notifier)
        : QObject(notifier)
        , m_notifier(notifier)
    {
        m_retry.setSingleShot(true);
        m_retry.setInterval(kRetryMs);
        connect(&m_retry, &QTimer::timeout, this, [this] { resume(); });
    }

    // Whether `accept4` failing with `error` fails again until something is
    // freed.
    static bool lasts(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

    // After `accept4` failed with `error`: switches the notifier off when the
    // error lasts.
    void failed(int error)
    {
        if (!lasts(error))
            return;
        m_notifier->setEnabled(false);
        m_retry.start(kRetryMs);
    }

    // While every place is busy advancing, how often the places are looked
    // at again for one that went quiet.
    static constexpr int kFullPlacesRetryMs = 50;

    // Every place is busy with a connection that is advancing: those waiting
    // stay in the backlog, in the order they came, instead of being accepted
    // only to be closed. Accepting resumes after kFullPlacesRetryMs, when
    // another place may have gone quiet, or as soon as one of the listener's
    // own connections is gone.
    void hold()
    {
        m_notifier->setEnabled(false);
        m_retry.start(kFullPlacesRetryMs);
    }
    // `connection` was accepted from this listener: accepting resumes when it
    // is destroyed (its descriptor is free again). Watched through a child
    // object, so a connection that drops all its signal connections before
    // it goes (QObject::disconnect()) still counts.
    void watch(QObject* connection) { new Watch(connection, this); }

    bool paused() const { return !m_notifier->isEnabled(); }

private:
    class Watch final : public QObject {
    public:
        Watch(QObject* connection, AcceptPause* pause)
            : QObject(connection)
            , m_pause(pause)
        {
        }
        ~Watch() override
        {
            if (m_pause && m_pause->paused())
                m_pause->resume();
        }

    private:
        QPointer<AcceptPause> m_pause;
    };

    void resume()
    {
        m_retry.stop();
        m_notifier->setEnabled(true);
    }

    QSocketNotifier* m_notifier;
    QTimer m_retry;
};

} // namespace kavro
