#pragma once

// What a process of this machine uses, read from /proc: the processor time
// it has taken (all its threads) and the descriptors it holds open.

#include "testing/AsyncTest.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>

#include <chrono>

#include <unistd.h>

namespace kavro::testing {

// User and system time of process `pid` so far, in seconds; -1 when it
// cannot be read.
inline double processorSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The name in parentheses may hold spaces: the fields are counted from
    // its closing one. utime and stime are the 14th and 15th fields, the
    // 12th and 13th after the name.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// The processor time process `pid` took while this thread's event loop ran
// for about `window`, beside the time that really passed, both in seconds.
struct ProcessorUse {
    double used = 0;
    double seconds = 0;
};

inline ProcessorUse processorUseOver(qint64 pid, std::chrono::milliseconds window)
{
    const double before = processorSeconds(pid);
    QElapsedTimer passed;
    passed.start();
    spinUntil([] { return false; }, window);
    return {processorSeconds(pid) - before, double(passed.elapsed()) / 1000};
}

// The descriptors process `pid` holds open; -1 when they cannot be listed.
inline int openDescriptors(qint64 pid)
{
    const QDir descriptors(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!descriptors.exists())
        return -1;
    return int(descriptors.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

} // namespace kavro::testing
