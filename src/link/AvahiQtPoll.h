#pragma once

#include <avahi-common/watch.h>

#include <memory>

namespace kavro {

// Avahi's main-loop interface driven by the Qt event loop of the thread that
// creates it: file watches become socket notifiers, time-outs single-shot
// timers. Avahi objects made with poll() must be freed before this object.
class AvahiQtPoll {
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
};

} // namespace kavro
