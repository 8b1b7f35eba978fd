#pragma once

#include <sys/types.h>

#include <string>

namespace kavro::testing {

// An Xvfb of the test's own; it picks a free display number and reports it.
// Stopped when the object goes. One at a time on the machine: a server that
// is shutting down removes its socket file, and when a new server has just
// taken the same display number, clients of the new one can fail to connect.
class OwnXServer {
public:
    explicit OwnXServer(const char* screen = "640x480x24");
    ~OwnXServer();
    OwnXServer(const OwnXServer&) = delete;
    OwnXServer& operator=(const OwnXServer&) = delete;

    // ":N", or empty when Xvfb did not start.
    const std::string& display() const { return m_display; }

private:
    int m_lock = -1;
    pid_t m_pid = -1;
    std::string m_display;
};

} // namespace kavro::testing
