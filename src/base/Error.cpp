/*
 * Constructs the application's error objects. The decoding and encoding errors compose their
 * sentence from a detail and an optional key.
 */
#include "base/Error.h"

namespace kavro {

// m_what is initialised after m_message, following the declaration order. It keeps a std::string
// copy so that what() returns a pointer that lives as long as the error.
Error::Error(QString message, QString domain, QString underlying)
    : m_message(std::move(message))
    , m_domain(std::move(domain))
    , m_underlying(std::move(underlying))
    , m_what(m_message.toStdString())
{
}

namespace {
QString decodingMessage(const QString& detail, const QString& key)
{
    if (key.isEmpty())
        return QStringLiteral("The data could not be read: %1").arg(detail);
    return QStringLiteral("The data could not be read: %1 (key \"%2\")").arg(detail, key);
}

QString encodingMessage(const QString& detail, const QString& key)
{
    if (key.isEmpty())
        return QStringLiteral("The data could not be written: %1").arg(detail);
    return QStringLiteral("The data could not be written: %1 (key \"%2\")").arg(detail, key);
}
} // namespace

DecodingError::DecodingError(QString detail, QString key)
    : Error(decodingMessage(detail, key))
    , m_key(std::move(key))
{
}

EncodingError::EncodingError(QString detail, QString key)
    : Error(encodingMessage(detail, key))
    , m_key(std::move(key))
{
}

} // namespace kavro
