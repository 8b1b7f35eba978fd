#pragma once

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <plist/plist.h>

#include <memory>
#include <optional>

namespace kavro {

// Bytes that libplist could not read as a property list (XML or binary).
class PropertyListError : public Error {
public:
    PropertyListError();
};

struct PropertyListFree {
    void operator()(plist_t node) const noexcept { plist_free(node); }
};
// An owned property-list tree.
using PropertyList = std::unique_ptr<std::remove_pointer_t<plist_t>, PropertyListFree>;

// Reads any format libplist knows; throws PropertyListError, also for no bytes.
PropertyList propertyListFromBytes(const QByteArray& bytes);
QByteArray propertyListToXml(plist_t node);
QByteArray propertyListToBinary(plist_t node);

// A node's value when it has that type; nothing for any other node or none.
std::optional<QString> propertyListString(plist_t node);
std::optional<qint64> propertyListInteger(plist_t node);
bool propertyListIsDictionary(plist_t node);
bool propertyListIsArray(plist_t node);

} // namespace kavro
