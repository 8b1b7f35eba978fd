/*
 * Reads typed values over a SettingsStore's variant lookups and provides two stores: a hash in
 * memory, and a QSettings INI file whose keys are percent-encoded on the way in and decoded when
 * listed. string and data keep text and raw bytes apart, so stored bytes never come back as text
 * and text never as bytes.
 */
#include "platform/SettingsStore.h"

#include <QtCore/QSettings>

#include <algorithm>

namespace kavro {

std::optional<QString> SettingsStore::string(const QString& key) const
{
    const std::optional<QVariant> stored = value(key);
    if (!stored)
        return std::nullopt;
    const int type = stored->typeId();
    // Bytes are refused as text even though QVariant could convert them.
    if (type == QMetaType::QByteArray)
        return std::nullopt;
    if (type == QMetaType::QString)
        return stored->toString();
    // Other convertible types come back as their text; for example, a stored integer 42 reads as
    // "42".
    if (stored->canConvert<QString>())
        return stored->toString();
    return std::nullopt;
}

std::optional<QByteArray> SettingsStore::data(const QString& key) const
{
    const std::optional<QVariant> stored = value(key);
    // Only a value stored as QByteArray counts; text is not turned into bytes.
    if (!stored || stored->typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return stored->toByteArray();
}

// --- in memory ---------------------------------------------------------------

std::optional<QVariant> InMemorySettingsStore::value(const QString& key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend())
        return std::nullopt;
    return *it;
}

void InMemorySettingsStore::setValue(const QString& key, const QVariant& value)
{
    // insert replaces any earlier value under the same key.
    m_values.insert(key, value);
}

void InMemorySettingsStore::remove(const QString& key)
{
    m_values.remove(key);
}

QStringList InMemorySettingsStore::keys() const
{
    // In hash order, unsorted, unlike IniSettingsStore::keys.
    return m_values.keys();
}

// --- INI file ----------------------------------------------------------------

namespace {

// QSettings reads "/" and "\" in a key as group separators and folds repeated
// or trailing ones, so a key holding an account identifier with a slash would
// not come back as written. Those two characters (and "%", the escape itself)
// are percent-encoded before QSettings sees the key.
QString encodeKey(const QString& key)
{
    QString out;
    out.reserve(key.size());
    // For example, "a/b%c" becomes "a%2Fb%25c", which decodeKey turns back into "a/b%c".
    for (const QChar c : key) {
        if (c == u'%')
            out += QLatin1String("%25");
        else if (c == u'/')
            out += QLatin1String("%2F");
        else if (c == u'\\')
            out += QLatin1String("%5C");
        else
            out += c;
    }
    return out;
}

QString decodeKey(const QString& stored)
{
    QString out;
    out.reserve(stored.size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        // Requires two characters after "%". "25" must match exactly, while 2F and 5C match in
        // either case, so "%2f" also gives "/". Anything else is copied unchanged.
        if (stored.at(i) == u'%' && i + 2 < stored.size()) {
            const QStringView code = QStringView(stored).mid(i + 1, 2);
            if (code == QLatin1String("25")) {
                out += u'%';
                i += 2;
                continue;
            }
            if (code.compare(QLatin1String("2F"), Qt::CaseInsensitive) == 0) {
                out += u'/';
                i += 2;
                continue;
            }
            if (code.compare(QLatin1String("5C"), Qt::CaseInsensitive) == 0) {
                out += u'\\';
                i += 2;
                continue;
            }
        }
        out += stored.at(i);
    }
    return out;
}

} // namespace

IniSettingsStore::IniSettingsStore()
    : m_settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("KavroVrel"),
                                             QStringLiteral("KavroVrel")))
{
}

IniSettingsStore::IniSettingsStore(const QString& filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

IniSettingsStore::~IniSettingsStore() = default;

std::optional<QVariant> IniSettingsStore::value(const QString& key) const
{
    // The key is encoded just as setValue does. contains is checked first, so an absent key gives
    // none rather than an invalid QVariant.
    const QString stored = encodeKey(key);
    if (!m_settings->contains(stored))
        return std::nullopt;
    return m_settings->value(stored);
}

void IniSettingsStore::setValue(const QString& key, const QVariant& value)
{
    m_settings->setValue(encodeKey(key), value);
}

void IniSettingsStore::remove(const QString& key)
{
    const QString stored = encodeKey(key);
    // QSettings::remove("") would clear the whole file.
    if (stored.isEmpty())
        return;
    m_settings->remove(stored);
}

QStringList IniSettingsStore::keys() const
{
    QStringList out;
    const QStringList stored = m_settings->allKeys();
    out.reserve(stored.size());
    for (const QString& key : stored)
        out.append(decodeKey(key));
    // Sorted after decoding, so callers get a stable order by original key.
    std::sort(out.begin(), out.end());
    return out;
}

bool IniSettingsStore::sync()
{
    // Writes pending changes and reads the file back in. An access or format error gives false.
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

QString IniSettingsStore::filePath() const
{
    return m_settings->fileName();
}

} // namespace kavro
