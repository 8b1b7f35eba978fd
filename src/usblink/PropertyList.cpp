/*
 * Wraps libplist for reading and writing property lists. propertyListFromBytes parses bytes into
 * an owned tree or throws PropertyListError. The two serializers share one helper that calls
 * libplist's writer and then its matching free function. The typed accessors return nothing for a
 * null node or a node of any other type, which lets callers chain dictionary lookups without
 * checking at each step.
 */
#include "usblink/PropertyList.h"

#include <limits>

namespace kavro {

PropertyListError::PropertyListError()
    : Error(QStringLiteral("The data couldn’t be read because it isn’t in the correct format."),
          QStringLiteral("PropertyList"))
{
}

PropertyList propertyListFromBytes(const QByteArray& bytes)
{
    plist_t node = nullptr;
    // Empty input is never passed to libplist. The parser's return value is ignored, and success
    // is judged only by whether a node was produced.
    if (!bytes.isEmpty())
        plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &node);
    if (!node)
        throw PropertyListError();
    return PropertyList(node);
}

namespace {

// Takes the writer together with its own release function, so each buffer is freed by the function
// that belongs to the writer that made it. The bytes are copied into the QByteArray before they
// are released.
QByteArray serialized(plist_t node, void (*write)(plist_t, char**, uint32_t*), void (*release)(char*))
{
    char* bytes = nullptr;
    uint32_t length = 0;
    write(node, &bytes, &length);
    const QByteArray result(bytes, qsizetype(length));
    release(bytes);
    return result;
}

} // namespace

QByteArray propertyListToXml(plist_t node)
{
    return serialized(node, plist_to_xml, plist_to_xml_free);
}

QByteArray propertyListToBinary(plist_t node)
{
    return serialized(node, plist_to_bin, plist_to_bin_free);
}

std::optional<QString> propertyListString(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    // Not plist_get_string_val: libplist asserts (and aborts the process)
    // when a text read from a binary list holds a NUL byte.
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    // A length above qsizetype's range would not fit the cast below. Passing the explicit length
    // to fromUtf8 keeps embedded NULs instead of cutting the text at them.
    if (!text || length > uint64_t(std::numeric_limits<qsizetype>::max()))
        return std::nullopt;
    return QString::fromUtf8(text, qsizetype(length));
}

std::optional<qint64> propertyListInteger(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    // Negative integers are kept in two's complement.
    return qint64(value);
}

bool propertyListIsDictionary(plist_t node)
{
    return node && plist_get_node_type(node) == PLIST_DICT;
}

bool propertyListIsArray(plist_t node)
{
    return node && plist_get_node_type(node) == PLIST_ARRAY;
}

} // namespace kavro
