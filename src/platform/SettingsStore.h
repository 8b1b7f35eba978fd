#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>
#include <optional>

class QSettings;

namespace kavro {

// The user-defaults store: a flat map from keys such as "KavroVrel.deviceRole"
// to strings, data or small scalars. Keys are kept exactly as given (dots,
// slashes and any other character included).
//
// Objects are used from one thread (the main thread) at a time.
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    // The stored value, or nothing when the key is absent.
    virtual std::optional<QVariant> value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    // Removing an absent key does nothing.
    virtual void remove(const QString& key) = 0;
    // Every key the store holds, sorted.
    virtual QStringList keys() const = 0;

    bool contains(const QString& key) const { return value(key).has_value(); }

    // A text value. Data values are not text: they give nothing, as do absent keys.
    std::optional<QString> string(const QString& key) const;
    // A data value. Text values are not data: they give nothing.
    std::optional<QByteArray> data(const QString& key) const;

    void setString(const QString& key, const QString& text) { setValue(key, QVariant(text)); }
    void setData(const QString& key, const QByteArray& bytes) { setValue(key, QVariant(bytes)); }
};

// The store kept in memory only, for tests and for callers that must not
// touch the user's settings.
class InMemorySettingsStore final : public SettingsStore {
public:
    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList keys() const override;

private:
    QMap<QString, QVariant> m_values;
};

// The store kept in an INI file. The default file is the application's one in
// the user's XDG config folder (organisation and application "KavroVrel");
// tests pass a file in a temporary folder. Writes reach the file on sync(),
// on destruction, and periodically from the event loop.
class IniSettingsStore final : public SettingsStore {
public:
    IniSettingsStore();
    explicit IniSettingsStore(const QString& filePath);
    ~IniSettingsStore() override;

    IniSettingsStore(const IniSettingsStore&) = delete;
    IniSettingsStore& operator=(const IniSettingsStore&) = delete;

    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    QStringList keys() const override;

    // Writes pending changes to the file; false when the file could not be written.
    bool sync();
    QString filePath() const;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace kavro
