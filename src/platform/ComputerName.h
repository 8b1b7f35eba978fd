#pragma once

#include <QtCore/QString>

namespace kavro {

// The name this computer shows to other devices: the desktop's pretty host
// name (PRETTY_HOSTNAME of /etc/machine-info, as hostnamed keeps it), else the
// host name, else "Mac" (the platform name peers expect).
QString computerName();

// The pretty host name of a machine-info text, or an empty string. Values may
// be quoted as in a shell assignment.
QString prettyHostNameFromMachineInfo(const QByteArray& machineInfo);

} // namespace kavro
