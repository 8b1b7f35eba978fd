#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtDBus/QDBusConnection>

#include <functional>

namespace kavro {

// Shows a file selected in the user's file manager: `ShowItems` of
// org.freedesktop.FileManager1 on the session bus. When no file manager
// answers, or the file is gone, the file's folder is opened through the
// opener instead. Nothing else is launched.
class FileReveal : public QObject {
    Q_OBJECT
public:
    // Opens a URL (the application hands in QDesktopServices::openUrl).
    using Opener = std::function<bool(const QUrl&)>;

    static constexpr const char* fileManagerService = "org.freedesktop.FileManager1";
    static constexpr const char* fileManagerPath = "/org/freedesktop/FileManager1";
    static constexpr const char* fileManagerInterface = "org.freedesktop.FileManager1";

    // The file manager served by `service` on `bus`.
    FileReveal(QDBusConnection bus, QString service, Opener opener, QObject* parent = nullptr);

    // How a file was shown: selected by the file manager, its folder opened,
    // or nothing (no absolute path, or no opener).
    enum class Outcome { fileManager, folderOpened, nothing };
    Q_ENUM(Outcome)

    // `path` is an absolute file path. The answer comes later, as `finished`.
    void show(const QString& path);

signals:
    void finished(kavro::FileReveal::Outcome outcome);

private:
    void openFolder(const QString& path);

    QDBusConnection m_bus;
    QString m_service;
    Opener m_opener;
};

} // namespace kavro
