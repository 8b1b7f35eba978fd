#pragma once

#include "base/Text.h"

#include <QtCore/QString>

#include <cmath>

namespace kavro {

// Shared bounds of the protocol checks. Text limits count UTF-8 bytes, never
// characters; number bounds are inclusive and need a finite value.

inline bool utf8BytesWithin(const QString& text, qsizetype minimum, qsizetype maximum)
{
    // A UTF-16 unit takes 1 to 3 UTF-8 bytes: skip the conversion when the
    // answer is already certain.
    const qsizetype units = text.size();
    if (units > maximum || units * 3 < minimum)
        return false;
    if (units * 3 <= maximum && units >= minimum)
        return true;
    const qsizetype bytes = utf8ByteCount(text);
    return bytes >= minimum && bytes <= maximum;
}

inline bool finiteWithin(double value, double minimum, double maximum)
{
    return std::isfinite(value) && value >= minimum && value <= maximum;
}

template<typename T>
bool integerWithin(T value, T minimum, T maximum)
{
    return value >= minimum && value <= maximum;
}

} // namespace kavro
