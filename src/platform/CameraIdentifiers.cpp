/*
 * Gives each video capture node an identifier that stays the same across renumbering. scan lists
 * node names, keeps only those matching the node pattern and sorts them by number. For each node
 * it takes the first by-id link, else the first by-path link, else the node's sysfs path rewritten
 * under "/sys". Every result then goes through the length bound. identifierOf and nodeOf run a
 * fresh scan on each call, and the two roots are the only state the class keeps.
 */
#include "platform/CameraIdentifiers.h"

#include "base/Crypto.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>

#include <algorithm>

namespace kavro {

namespace {

const QRegularExpression& nodeNamePattern()
{
    // Leading zeros such as "video01" are rejected, so each number has exactly one spelling.
    // Capping at six digits keeps nodeNumber well inside int.
    static const QRegularExpression pattern(QStringLiteral("^video(0|[1-9][0-9]{0,5})$"));
    return pattern;
}

bool isNodeName(const QString& name)
{
    return nodeNamePattern().match(name).hasMatch();
}

int nodeNumber(const QString& name)
{
    // mid(5) skips "video". Callers pass only names that matched the pattern, so the conversion
    // succeeds; "video12" gives 12 and sorts after "video2", unlike string order.
    return name.mid(5).toInt();
}

QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// For each node, the first link name (in byte order) in `folder` that leads
// to "videoN" directly inside the /dev root. Anything else is ignored: links
// to other devices, to files elsewhere, plain files, folders.
QMap<QString, QString> linksByNode(const QString& folder, const QString& devRoot)
{
    QMap<QString, QString> result;
    // A root that does not exist canonicalizes to an empty string, and then no link can qualify.
    const QString root = canonical(devRoot);
    if (root.isEmpty())
        return result;
    QDir dir(folder);
    // Name order makes "first link" deterministic when several links lead to one node. Hidden
    // keeps links whose names start with a dot.
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                            QDir::Name);
    for (const QString& name : names) {
        const QFileInfo link(dir.filePath(name));
        if (!link.isSymLink())
            continue;
        // cleanPath collapses "..", so a by-id link target of "../../video0" compares as
        // "/dev/video0".
        const QString target = QDir::cleanPath(link.symLinkTarget());
        const QFileInfo targetInfo(target);
        // Only the target's folder is canonicalized and compared with the root, so
        // "/dev/other/video0" is skipped while a target naming the root through another spelling
        // is kept.
        if (!isNodeName(targetInfo.fileName()) || canonical(targetInfo.path()) != root)
            continue;
        // Keeps the earliest name in the sorted listing.
        if (!result.contains(targetInfo.fileName()))
            result.insert(targetInfo.fileName(), name);
    }
    return result;
}

// `path` (canonical) written as under "/sys"; nothing when it lies outside
// the sys root.
std::optional<QString> underSys(const QString& path, const QString& sysRoot)
{
    const QString root = canonical(sysRoot);
    if (path.isEmpty() || root.isEmpty())
        return std::nullopt;
    if (root == QLatin1String("/"))
        return QStringLiteral("/sys") + path;
    // Appending '/' stops a sibling such as "/tmp/sys2/x" from passing as inside root "/tmp/sys".
    if (!path.startsWith(root + QLatin1Char('/')))
        return std::nullopt;
    // Example: root "/tmp/t/sys" and path "/tmp/t/sys/devices/pci0/usb1" give
    // "/sys/devices/pci0/usb1".
    return QStringLiteral("/sys") + path.mid(root.size());
}

int nodeIndex(const QString& classEntry)
{
    QFile file(classEntry + QStringLiteral("/index"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    // trimmed drops the trailing newline. A missing file, unparsable text, zero or a negative
    // value all yield 0, and 0 adds no suffix.
    const int index = QString::fromLatin1(file.read(16)).trimmed().toInt(&ok);
    return ok && index > 0 ? index : 0;
}

} // namespace

CameraIdentifiers::CameraIdentifiers(QString devRoot, QString sysRoot)
    : m_devRoot(std::move(devRoot))
    , m_sysRoot(std::move(sysRoot))
{
}

QString CameraIdentifiers::bounded(const QString& identifier)
{
    // The limit counts UTF-8 bytes, not characters, and an identifier of exactly 189 bytes is
    // kept.
    if (identifier.toUtf8().size() <= kMaxCameraIdentifierBytes)
        return identifier;
    // The result is always 36 bytes. The hash is deterministic, so the same long identifier always
    // maps to the same short one.
    return QStringLiteral("v4l-") + sha256HexText(identifier.toUtf8()).left(32);
}

QList<CameraIdentifiers::Node> CameraIdentifiers::scan() const
{
    QStringList nodes = QDir(m_sysRoot + QStringLiteral("/class/video4linux"))
                            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // The /dev listing is used only when the sysfs class folder is missing or empty.
    if (nodes.isEmpty())
        nodes = QDir(m_devRoot).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    // Drops entries such as the "v4l" folder that are not node names.
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [](const QString& name) { return !isNodeName(name); }),
                nodes.end());
    // Numbers are unique because the pattern forbids leading zeros, so the unstable sort still
    // gives one order.
    std::sort(nodes.begin(), nodes.end(),
              [](const QString& a, const QString& b) { return nodeNumber(a) < nodeNumber(b); });

    // Built once per scan and shared by every node.
    const QMap<QString, QString> byId = linksByNode(m_devRoot + QStringLiteral("/v4l/by-id"), m_devRoot);
    const QMap<QString, QString> byPath = linksByNode(m_devRoot + QStringLiteral("/v4l/by-path"), m_devRoot);

    QList<Node> result;
    for (const QString& node : std::as_const(nodes)) {
        std::optional<QString> identifier;
        if (byId.contains(node)) {
            identifier = byId.value(node);
        } else if (byPath.contains(node)) {
            identifier = byPath.value(node);
        } else {
            const QString classEntry = m_sysRoot + QStringLiteral("/class/video4linux/") + node;
            // A missing device link canonicalizes to empty, underSys then returns nothing, and the
            // class entry path is tried instead.
            identifier = underSys(canonical(classEntry + QStringLiteral("/device")), m_sysRoot);
            if (identifier) {
                if (const int index = nodeIndex(classEntry); index > 0)
                    *identifier += QStringLiteral("-video-index") + QString::number(index);
            } else {
                identifier = underSys(canonical(classEntry), m_sysRoot);
            }
        }
        // Bounding comes after the index suffix, so the suffix counts toward the length.
        if (identifier && !identifier->isEmpty())
            result.append(Node{node, bounded(*identifier)});
    }
    return result;
}

std::optional<QString> CameraIdentifiers::identifierOf(const QString& node) const
{
    // Only the last path component is checked against the pattern.
    const QString name = QFileInfo(node).fileName();
    if (!isNodeName(name))
        return std::nullopt;
    for (const Node& entry : scan()) {
        if (entry.nodeName == name)
            return entry.identifier;
    }
    return std::nullopt;
}

std::optional<QString> CameraIdentifiers::nodeOf(const QString& identifier) const
{
    // The comparison is with the bounded form, and the lowest-numbered match wins.
    for (const Node& entry : scan()) {
        if (entry.identifier == identifier)
            return entry.nodeName;
    }
    return std::nullopt;
}

} // namespace kavro
