#pragma once

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace kavro {

// A sysfs tree in a temporary folder: devices under devices/, interfaces in
// class/net/ linking to them, as the kernel lays them out.
class FakeSysfs {
public:
    QTemporaryDir root;

    QString path(const QString& relative) const { return root.filePath(relative); }

    void write(const QString& relative, const QByteArray& contents) const
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(contents + "\n");
    }

    // A device folder of the given subsystem and DEVTYPE.
    void device(const QString& folder, const QString& subsystem, const QByteArray& devtype) const
    {
        QDir().mkpath(path("bus/" + subsystem));
        QDir().mkpath(path(folder));
        QFile::link(path("bus/" + subsystem), path(folder + "/subsystem"));
        write(folder + "/uevent", devtype.isEmpty() ? QByteArray("DRIVER=x") : "DEVTYPE=" + devtype + "\nDRIVER=x");
    }

    void interface(const QString& name, int index, int type, const QString& deviceFolder, bool up = true) const
    {
        const QString folder = "devices/virtual/net/" + name;
        write(folder + "/ifindex", QByteArray::number(index));
        write(folder + "/type", QByteArray::number(type));
        write(folder + "/flags", up ? "0x1003" : "0x1002");
        if (!deviceFolder.isEmpty())
            QFile::link(path(deviceFolder), path(folder + "/device"));
        QDir().mkpath(path("class/net"));
        QFile::link(path(folder), path("class/net/" + name));
    }
};

} // namespace kavro
