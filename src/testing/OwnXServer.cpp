#include "testing/OwnXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kavro::testing {

OwnXServer::OwnXServer(const char* screen)
{
    // Held until the server is gone (the destructor waits for it).
    m_lock = open("/tmp/.kavro-own-xserver.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (m_lock >= 0)
        flock(m_lock, LOCK_EX);
    int fds[2];
    if (pipe(fds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // -noreset: by default the server resets when its last client leaves,
    // and a client connecting just then (an app starting while a probe like
    // xdotool comes and goes) is dropped with "could not connect to display".
    char* argv[] = { const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                     const_cast<char*>("-nolisten"), const_cast<char*>("tcp"), const_cast<char*>("-noreset"),
                     const_cast<char*>("-screen"), const_cast<char*>("0"), const_cast<char*>(screen), nullptr };
    const int spawned = posix_spawnp(&m_pid, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
        m_pid = -1;
        close(fds[0]);
        return;
    }
    std::string number;
    pollfd p{ fds[0], POLLIN, 0 };
    char ch = 0;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n')
        number += ch;
    close(fds[0]);
    if (!number.empty())
        m_display = ":" + number;
}

OwnXServer::~OwnXServer()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    if (m_lock >= 0)
        close(m_lock);
}

} // namespace kavro::testing
