/*
 * Reads the pretty host name from machine-info text, undoing shell-style quoting, and falls back
 * to the system host name, then to a fixed name.
 */
#include "platform/ComputerName.h"

#include <QtCore/QFile>
#include <QtCore/QSysInfo>

namespace kavro {

QString prettyHostNameFromMachineInfo(const QByteArray& machineInfo)
{
    // The first PRETTY_HOSTNAME line wins. Lines are trimmed, so indented or CRLF lines still
    // match.
    for (const QByteArray& rawLine : machineInfo.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith("PRETTY_HOSTNAME="))
            continue;
        // sizeof counts the terminating NUL, hence the minus one.
        QByteArray value = line.mid(int(sizeof("PRETTY_HOSTNAME=") - 1));
        // Quotes are stripped only when both ends match. Single-quoted text is kept literally, as
        // in a shell.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            const char quote = value.front();
            value = value.mid(1, value.size() - 2);
            if (quote == '"') {
                QByteArray unescaped;
                for (qsizetype i = 0; i < value.size(); ++i) {
                    // A backslash is dropped and the next byte is kept, so "My \"PC\"" becomes My
                    // "PC"; a trailing lone backslash stays.
                    if (value[i] == '\\' && i + 1 < value.size())
                        ++i;
                    unescaped.append(value[i]);
                }
                value = unescaped;
            }
        }
        return QString::fromUtf8(value).trimmed();
    }
    return {};
}

QString computerName()
{
    QFile file(QStringLiteral("/etc/machine-info"));
    if (file.open(QIODevice::ReadOnly)) {
        const QString pretty = prettyHostNameFromMachineInfo(file.read(64 * 1024));
        // A key that is missing or holds only blanks falls through to the host name.
        if (!pretty.isEmpty())
            return pretty;
    }
    const QString host = QSysInfo::machineHostName().trimmed();
    if (!host.isEmpty())
        return host;
    return QStringLiteral("Mac");
}

} // namespace kavro
