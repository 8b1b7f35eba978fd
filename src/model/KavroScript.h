#pragma once

#include "base/Date.h"

#include <QtCore/QString>

#include <optional>

namespace kavro {

// A saved script of the account's library: `original` is the text exactly as
// written, and becomes a new project's script.
struct KavroScript {
    QString id;
    QString title;
    QString original;
    std::optional<Date> updated_at;
};

} // namespace kavro
