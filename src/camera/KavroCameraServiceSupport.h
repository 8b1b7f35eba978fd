#pragma once

// Small helpers the camera service's files share.

#include "base/Error.h"
#include "base/Files.h"
#include "base/Json.h"

#include <QtCore/QString>

#include <exception>
#include <optional>

namespace kavro::camera_detail {

// Records of the camera folder are small; anything larger is not one of ours.
inline constexpr qint64 kRecordLimit = 1 << 20;

// A record that is missing, too large or unreadable counts as absent.
template <typename T>
std::optional<T> readRecord(const QString& path)
{
    try {
        return JsonReader::decode<T>(readSmallFile(path, kRecordLimit));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The sentence a failure shows to the user.
inline QString sentenceOf(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
    }
    return QStringLiteral("The camera operation could not be completed.");
}

} // namespace kavro::camera_detail
