/*
 * Fills a peer's display fields and capability flags from a received hello message. Name and
 * platform are cut to a count of user-perceived characters, so a combined emoji or accented letter
 * is never split. Absent fields take defaults, and every flag is overwritten on each call, so
 * earlier values never survive.
 */
#include "protocol/VrelLinkPeer.h"

#include "protocol/VrelLinkMessage.h"

#include <QtCore/QTextBoundaryFinder>

namespace kavro {

namespace {

// The first `count` user-perceived characters of `text`.
QString firstCharacters(const QString& text, qsizetype count)
{
    // Walks grapheme boundaries from the start, for example "héllo" with count 3 stops after "é"
    // at position 3 and yields "hél".
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    while (taken < count && finder.toNextBoundary() != -1)
        ++taken;
    // Text with fewer graphemes than count comes back whole, as does text when the finder reports
    // no position.
    if (taken < count || finder.position() < 0)
        return text;
    return text.left(finder.position());
}

} // namespace

void VrelLinkPeer::applyHello(const VrelLinkMessage& hello)
{
    // The same fallback serves name and platform, and it passes through the length cut like any
    // received text.
    const QString fallback = QStringLiteral("Device");
    name = firstCharacters(hello.name.value_or(fallback), maximumNameCharacters);
    platform = firstCharacters(hello.platform.value_or(fallback), maximumPlatformCharacters);
    role = hello.role.value_or(VrelLinkRole::vrel);
    // A hello without a capability list acts as an empty list, which sets every flag below to
    // false.
    const QStringList capabilities = hello.capabilities.value_or(QStringList());
    const auto has = [&](const char* capability) { return capabilities.contains(QLatin1String(capability)); };
    supportsOriginalFiles = has(VrelLinkCapability::originalFile);
    supportsSessionControl = has(VrelLinkCapability::session);
    supportsPrompterSeek = has(VrelLinkCapability::prompterSeek);
    supportsH264Preview = has(VrelLinkCapability::h264Preview);
    supportsWatchControl = has(VrelLinkCapability::watchControl);
}

} // namespace kavro
