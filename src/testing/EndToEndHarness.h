#pragma once

#include "testing/AccountServiceProcess.h"

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kavro::testing {

// The end-to-end harness: real instances of the application, each on a host
// of its own, against the real account service. The hosts are the network
// namespaces the `e2e` test service made (scripts/services/e2e.sh): joined by
// a veth pair, each with its own Avahi daemon, as two computers on one local
// network.

// Points `environment` at a home of its own below `root`: HOME, the XDG
// folders (made) and a private XDG_RUNTIME_DIR, as another user or login
// session has them.
void usePrivateFolders(const QString& root, QProcessEnvironment& environment);

// One host, read from the variables the e2e service exports.
struct EndToEndHost {
    QString label; // "A" or "B"
    QString netns; // the namespace's path, for nsenter
    QString address; // its IPv4 address on the link
    QString link; // its end of the link (a veth interface in its namespace)
    QString avahiBus; // its Avahi daemon's system bus

    static std::optional<EndToEndHost> fromEnvironment(const QString& label);
    // The command prefix that runs a program on this host.
    QStringList enter() const;
    // Takes this host's end of the link down or up again, as a cable pulled
    // or plugged back: no process on either host is told, packets just stop
    // (or flow again). False when `ip` failed.
    bool setLinkUp(bool up) const;
};

// kavro-account-service on a host, listening on the host's link address, so
// that every host reaches it as a second computer reaches a service started
// with `--listen`.
std::unique_ptr<AccountServiceProcess> startAccountServiceOn(const QString& binary, const EndToEndHost& host,
                                                             const QString& dataHome);

// One instance of the application (the kavro-e2e-instance program: the
// application as `main` builds it, driven by JSON lines) on a host, in a UTS
// namespace of its own named `name` (its device name), with its own HOME and
// XDG folders under one folder, its own session bus with an unlocked keyring,
// the host's Avahi daemon and the service's client settings.
//
// Its standard error goes to "<folder>/instance.log" and every command with
// its answer to "<folder>/commands.log". When the test has failed, the folder
// is kept and its path printed.
class EndToEndInstance {
public:
    // `binary`: the kavro-e2e-instance program.
    EndToEndInstance(const QString& binary, const QString& name, const EndToEndHost& host,
                     const AccountServiceProcess& service);
    ~EndToEndInstance();
    EndToEndInstance(const EndToEndInstance&) = delete;
    EndToEndInstance& operator=(const EndToEndInstance&) = delete;

    const QString& name() const { return m_name; }
    QString folder() const { return m_root.path(); }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Sends one command ({"do": …, …}) and gives its answer; a missing or
    // failed answer fails the current test (the answer is still returned).
    nlohmann::json command(nlohmann::json request);
    nlohmann::json state();
    // Asks for the state until `predicate` holds, at most `timeout`; gives
    // the last state seen. A timeout fails the current test with `what` and
    // that state.
    nlohmann::json waitFor(const char* what, const std::function<bool(const nlohmann::json&)>& predicate,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Ends the instance the way a closed window does; false when it did not
    // end cleanly in time.
    bool quit();

private:
    std::optional<nlohmann::json> readAnswer(const nlohmann::json& id, std::chrono::milliseconds timeout);
    void log(const QByteArray& line);

    QString m_name;
    QTemporaryDir m_root;
    QProcess m_process;
    QByteArray m_buffer;
    qint64 m_nextID = 1;
};

// The scenario's own scripted-video text of `bytes` UTF-8 bytes or a little
// more: numbered sentences with some non-ASCII words, so chunk edges fall
// inside multi-byte characters.
QString endToEndScript(qsizetype bytes);

} // namespace kavro::testing
