/*
 * Picks a network settings program to launch. Candidates whose desktops match an entry of the
 * colon-separated desktop string come first, in that string's order, then the remaining candidates
 * in table order, and the first one whose executable is found on the search paths wins.
 * systemNetworkSettings() reads XDG_CURRENT_DESKTOP, and openNetworkSettings() starts the chosen
 * program detached.
 */
#include "platform/NetworkSettings.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

namespace kavro {

namespace {

struct Candidate {
    // The desktops (as XDG_CURRENT_DESKTOP names them) that ship it.
    QStringList desktops;
    QString executable;
    QStringList arguments;
};

// In the order tried when the running desktop names none of them.
const QList<Candidate>& candidates()
{
    static const QList<Candidate> list {
        {{QStringLiteral("GNOME"), QStringLiteral("Unity"), QStringLiteral("Budgie")},
         QStringLiteral("gnome-control-center"), {QStringLiteral("network")}},
        {{QStringLiteral("KDE")}, QStringLiteral("systemsettings"), {QStringLiteral("kcm_networkmanagement")}},
        {{QStringLiteral("KDE")}, QStringLiteral("systemsettings5"), {QStringLiteral("kcm_networkmanagement")}},
        {{QStringLiteral("X-Cinnamon")}, QStringLiteral("cinnamon-settings"), {QStringLiteral("network")}},
        // NetworkManager's own editor, on any desktop.
        {{}, QStringLiteral("nm-connection-editor"), {}},
    };
    return list;
}

} // namespace

std::optional<NetworkSettingsProgram> findNetworkSettings(const QString& currentDesktop, const QStringList& searchPaths)
{
    // For example, "ubuntu:GNOME" puts gnome-control-center first, and "KDE" puts systemsettings
    // and then systemsettings5 ahead of the rest.
    const QStringList desktops = currentDesktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QList<const Candidate*> ordered;
    for (const QString& desktop : desktops)
        for (const Candidate& candidate : candidates())
            if (candidate.desktops.contains(desktop, Qt::CaseInsensitive) && !ordered.contains(&candidate))
                ordered.append(&candidate);
    for (const Candidate& candidate : candidates())
        if (!ordered.contains(&candidate))
            ordered.append(&candidate);
    for (const Candidate* candidate : ordered) {
        // When searchPaths is empty, QStandardPaths searches the system PATH.
        const QString found = QStandardPaths::findExecutable(candidate->executable, searchPaths);
        if (!found.isEmpty())
            return NetworkSettingsProgram {found, candidate->arguments};
    }
    return std::nullopt;
}

std::optional<NetworkSettingsProgram> systemNetworkSettings()
{
    return findNetworkSettings(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

bool openNetworkSettings(const NetworkSettingsProgram& settings)
{
    // Returns false when the program could not be started. No exit status ever comes back to the
    // caller.
    return QProcess::startDetached(settings.program, settings.arguments);
}

} // namespace kavro
