#pragma once

#include <QtCore/QString>

#include <exception>
#include <string>

namespace kavro {

// Base of every error the application throws. `message()` is the complete
// user-facing sentence, shown unchanged. An error that wraps a library or
// system failure also carries that failure's domain (for example
// "VrelV2.SonyOriginals") and the library's own message, which is diagnostic
// detail and never replaces the sentence.
class Error : public std::exception {
public:
    explicit Error(QString message, QString domain = {}, QString underlying = {});

    const QString& message() const noexcept { return m_message; }
    const QString& domain() const noexcept { return m_domain; }
    const QString& underlying() const noexcept { return m_underlying; }

    const char* what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    QString m_domain;
    QString m_underlying;
    std::string m_what;
};

// A record could not be decoded. `key()` names the offending key (a dotted
// path for nested records) when one is known.
class DecodingError : public Error {
public:
    explicit DecodingError(QString detail, QString key = {});

    const QString& key() const noexcept { return m_key; }

private:
    QString m_key;
};

// A record could not be encoded (for example a number JSON cannot represent).
// `key()` names the offending key when one is known.
class EncodingError : public Error {
public:
    explicit EncodingError(QString detail, QString key = {});

    const QString& key() const noexcept { return m_key; }

private:
    QString m_key;
};

} // namespace kavro
