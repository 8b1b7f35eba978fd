#include "base/ProcessIdentity.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace kavro {

namespace {

// The first bytes of a small file of the system, read directly: these files
// are the kernel's or the system's own, never a user's folder.
QByteArray readSystemFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    char buffer[1024];
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    return got > 0 ? QByteArray(buffer, got) : QByteArray();
}

// 32 hexadecimal digits, dashes dropped, in lower case; empty for anything else.
QString hexadecimalID(const QByteArray& text)
{
    QByteArray id = text.trimmed();
    id.replace('-', QByteArray());
    if (id.size() != 32)
        return {};
    for (const char c : std::as_const(id)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return {};
    }
    return QString::fromLatin1(id).toLower();
}

std::mutex& overrideMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<std::pair<QString, QString>>& installedOverride()
{
    static std::optional<std::pair<QString, QString>> ids;
    return ids;
}

std::optional<std::pair<QString, QString>> currentOverride()
{
    const std::lock_guard lock(overrideMutex());
    return installedOverride();
}

} // namespace

QString thisMachineID()
{
    if (const auto ids = currentOverride())
        return ids->first;
    // Never destroyed: a save abandoned on a share that stopped answering
    // names its temporary after this process, whenever it ends.
    static const QString* const id = new QString([] {
        const QString fromSystemd = hexadecimalID(readSystemFile("/etc/machine-id"));
        return fromSystemd.isEmpty() ? hexadecimalID(readSystemFile("/var/lib/dbus/machine-id")) : fromSystemd;
    }());
    return *id;
}

QString thisBootID()
{
    if (const auto ids = currentOverride())
        return ids->second;
    // Never destroyed, as the machine's id.
    static const QString* const id = new QString(hexadecimalID(readSystemFile("/proc/sys/kernel/random/boot_id")));
    return *id;
}

ProcessIdentity thisProcess()
{
    // A child forked without exec is another process: its own id and start.
    static std::mutex mutex;
    static qint64 knownID = 0;
    static quint64 knownStart = 0;
    const qint64 id = ::getpid();
    quint64 start = 0;
    {
        const std::lock_guard lock(mutex);
        if (knownID != id) {
            knownID = id;
            knownStart = processStartTime(id).value_or(0);
        }
        start = knownStart;
    }
    return {thisMachineID(), thisBootID(), id, start};
}

std::optional<quint64> processStartTime(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/stat";
    const QByteArray text = readSystemFile(path.constData());
    // "pid (name) state ppid …": the name may hold spaces and parentheses,
    // so the fields are counted after its last ')'. The start time is the
    // 22nd field, the 20th after the name.
    const qsizetype nameEnd = text.lastIndexOf(')');
    if (nameEnd < 0)
        return std::nullopt;
    const QList<QByteArray> fields = text.mid(nameEnd + 1).simplified().split(' ');
    if (fields.size() < 20)
        return std::nullopt;
    // A zombie holds no lock and writes nothing any more.
    if (fields.at(0) == "Z" || fields.at(0) == "X")
        return std::nullopt;
    bool ok = false;
    const quint64 start = fields.at(19).toULongLong(&ok);
    return ok ? std::optional<quint64>(start) : std::nullopt;
}

WriterState writerState(const ProcessIdentity& writer)
{
    const ProcessIdentity self = thisProcess();
    if (!writer.machineID.isEmpty() && writer.machineID != self.machineID)
        return WriterState::elsewhere;
    // Process ids and start times of an earlier boot name nothing now.
    if (!writer.bootID.isEmpty() && !self.bootID.isEmpty() && writer.bootID != self.bootID)
        return WriterState::gone;
    if (writer.processID == self.processID && writer.processStart == self.processStart)
        return WriterState::thisProcess;
    const std::optional<quint64> start = processStartTime(writer.processID);
    return start && *start == writer.processStart ? WriterState::running : WriterState::gone;
}

ComputerIdentityOverride::ComputerIdentityOverride(QString machineID, QString bootID)
{
    const std::lock_guard lock(overrideMutex());
    m_previous = installedOverride();
    installedOverride() = std::make_pair(std::move(machineID), std::move(bootID));
}

ComputerIdentityOverride::~ComputerIdentityOverride()
{
    const std::lock_guard lock(overrideMutex());
    installedOverride() = m_previous;
}

} // namespace kavro
