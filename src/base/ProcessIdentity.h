#pragma once

// Which computer, boot and process wrote a file that several computers may
// read. A home folder on a network is shared by every computer its user
// signs in on, and with it the application-data folder: a process id alone
// names a process on one computer in one boot only, so whatever a writer
// leaves there for a later sweep also names its computer and boot.
//
// Kept here, below the platform layer, because the atomic file writes name
// their temporaries with it.

#include <QtCore/QString>

#include <optional>
#include <utility>

namespace kavro {

struct ProcessIdentity {
    QString machineID;       // 32 lower-case hexadecimal digits; empty when unknown
    QString bootID;          // 32 lower-case hexadecimal digits; empty when unknown
    qint64 processID = 0;
    quint64 processStart = 0; // clock ticks after boot, as /proc/<pid>/stat gives it
};

// This computer's machine id: /etc/machine-id, else /var/lib/dbus/machine-id
// (where systems without systemd keep it); empty when neither holds one.
// Read once.
QString thisMachineID();

// This boot's id, /proc/sys/kernel/random/boot_id without its dashes; empty
// when it cannot be read. Read once.
QString thisBootID();

// This process: the ids above, its process id and its start time.
ProcessIdentity thisProcess();

// The start time of process `pid` as /proc/<pid>/stat gives it, nothing when
// there is no such process or it has ended (a zombie).
std::optional<quint64> processStartTime(qint64 pid);

// What this process can tell of the process that wrote something. An empty
// machine id (written before writers named their computer) is read as this
// computer's; an empty boot id as this boot's.
enum class WriterState {
    thisProcess, // this very process
    running,     // another process on this computer, in this boot, still running
    gone,        // of this computer: ended, or of an earlier boot
    elsewhere,   // another computer's: nothing here can tell whether it runs
};
WriterState writerState(const ProcessIdentity& writer);

// For tests: while an instance exists, this process takes `machineID` and
// `bootID` for its computer's and its boot's. Instances nest; install and
// destroy on one thread while nothing else reads the ids.
class ComputerIdentityOverride {
public:
    ComputerIdentityOverride(QString machineID, QString bootID);
    ~ComputerIdentityOverride();

    ComputerIdentityOverride(const ComputerIdentityOverride&) = delete;
    ComputerIdentityOverride& operator=(const ComputerIdentityOverride&) = delete;

private:
    std::optional<std::pair<QString, QString>> m_previous;
};

} // namespace kavro
