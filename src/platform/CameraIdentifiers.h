#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// Stable names for the system's video capture nodes, read from what udev and
// the kernel publish. A node such as "/dev/video0" is renumbered when cameras
// are re-plugged; the names below are not:
//  1. the name of the node's link in <dev>/v4l/by-id/ (udev's serial-based name);
//  2. without one, the name of its link in <dev>/v4l/by-path/;
//  3. without either, the resolved sysfs path of
//     <sys>/class/video4linux/videoN/device, written as under "/sys" (with
//     "-video-index" and the node's index appended for a second node of one
//     device, so that two capture nodes of one interface never share a name);
//     a node without a device link (a virtual camera) takes the resolved path
//     of its own class entry.
// An identifier longer than kMaxCameraIdentifierBytes UTF-8 bytes becomes
// "v4l-" followed by the first 32 hexadecimal characters of its SHA-256.
//
// The /dev and /sys roots are parameters so that tests can build a tree of
// their own. Links that do not lead to a "videoN" entry directly inside the
// /dev root are ignored.
class CameraIdentifiers {
public:
    // Keeps "mac-local-" + identifier within a 200-byte receipt field.
    static constexpr int kMaxCameraIdentifierBytes = 189;

    explicit CameraIdentifiers(QString devRoot = QStringLiteral("/dev"), QString sysRoot = QStringLiteral("/sys"));

    // One capture node and its identifier.
    struct Node {
        QString nodeName;   // "video0"
        QString identifier;
    };

    // Every node under <sys>/class/video4linux (else every "videoN" entry of
    // the /dev root) that has an identifier, ordered by node number. Reads
    // the trees anew at each call.
    QList<Node> scan() const;

    // The identifier of one node, given as its name ("video2") or its path
    // ("/dev/video2"; only the last component counts); nothing when the name
    // is not a video node or no identifier can be made.
    std::optional<QString> identifierOf(const QString& node) const;

    // The node that carries `identifier` now, or nothing.
    std::optional<QString> nodeOf(const QString& identifier) const;

    // The length rule alone, for identifiers made elsewhere.
    static QString bounded(const QString& identifier);

    const QString& devRoot() const { return m_devRoot; }
    const QString& sysRoot() const { return m_sysRoot; }

private:
    QString m_devRoot;
    QString m_sysRoot;
};

} // namespace kavro
