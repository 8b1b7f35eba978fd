#pragma once

// What the edit model's source files share, and only they.

#include "base/CancellationToken.h"
#include "base/Error.h"
#include "editor/KavroExportDestinationStore.h"

#include <QtCore/QString>

#include <exception>
#include <utility>

namespace kavro::editmodel {

// Whether `failure` is an `E`.
template <typename E>
bool failureIs(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const E&) {
        return true;
    } catch (...) {
        return false;
    }
}

inline bool isCancellation(std::exception_ptr failure)
{
    return failureIs<CancellationError>(std::move(failure));
}

inline QString describe(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->message();
    return QString::fromUtf8(error.what());
}

// The sentence of a failure that travelled as an exception_ptr; empty for a
// failure that is no std::exception.
inline QString describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        return {};
    }
}

} // namespace kavro::editmodel
