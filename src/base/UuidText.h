#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The one UUID text form peers exchange: 36 characters, 8-4-4-4-12
// hexadecimal digits joined by hyphens, no braces. Read in either case,
// written in upper case.
std::optional<QUuid> parseUuidText(const char* data, qsizetype size);
std::optional<QUuid> parseUuidText(const QString& text);
bool isUuidText(const QString& text);

// The 36 upper-case characters of `uuid`.
QByteArray uuidUpperText(const QUuid& uuid);
QString uuidUpperString(const QUuid& uuid);

} // namespace kavro
