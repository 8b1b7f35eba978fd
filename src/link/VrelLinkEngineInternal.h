#pragma once

// What the engine's source files share, and only they. Sentences shown to
// the user are UTF-8 literals; user-perceived characters are counted and cut
// with the helpers of base/Text.h (truncatedToGraphemes, graphemeCount).

#include "base/Text.h"

#include <QtCore/QString>

namespace kavro::linkengine {

inline QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Whether `value` has more than `limit` user-perceived characters.
inline bool longerThan(const QString& value, qsizetype limit)
{
    return value.size() > limit && graphemeCount(value) > limit;
}

// Random bytes of a session's challenge nonce (44 characters of Base64).
inline constexpr int kNonceBytes = 32;
inline constexpr qsizetype kNonceTextLength = 44;

// The end reason of the session that loses the duplicate decision.
inline constexpr char kDuplicateConnection[] = "Duplicate connection";

} // namespace kavro::linkengine
