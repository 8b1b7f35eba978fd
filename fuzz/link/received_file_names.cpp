// Arbitrary UTF-8 as a file name from another device: cleaning it is
// idempotent, and a received file stored under the cleaned name (as the
// receiver stores the offered name) is listed again from its receipt.
#include "base/Date.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "link/VrelLinkFileError.h"
#include "link/VrelLinkFileStorage.h"
#include "protocol/VrelLinkReceivedFile.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <cstdint>
#include <cstdlib>

namespace {

// Arbitrary bytes become a sanitized file name, which must stay unchanged when sanitized again,
// pass isSafePathComponent and fit in 180 UTF-8 bytes. A receipt and a one-byte file are then
// written under a fresh per-file folder, and VrelLinkFileStorage must list that single file back
// under the same name.
const QString kAccount = QStringLiteral("0A1B2C3D-0000-4000-8000-000000000001");
const QString kPeer = QStringLiteral("0A1B2C3D-0000-4000-8000-0000000000E2");

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kavro;
    const QString offered = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString name = sanitizedFileName(offered);
    if (sanitizedFileName(name) != name || !isSafePathComponent(name) || name.toUtf8().size() > 180)
        std::abort();

    // Made once and never deleted, so every run in the process shares one temporary directory.
    static QTemporaryDir* folder = new QTemporaryDir();
    const QString root = folder->filePath(QStringLiteral("Received"));
    // Clearing Received first leaves only this run's folder for the listing below to find.
    QDir(root).removeRecursively();
    if (!QDir().mkpath(root) || !QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                 | QFileDevice::ExeOwner))
        std::abort();
    VrelLinkReceivedFile file;
    file.id = QUuid::createUuid();
    file.peerID = kPeer;
    file.peerName = QStringLiteral("Fuzz");
    file.fileName = name;
    file.bytes = 1;
    file.sha256 = QString(64, QLatin1Char('a'));
    file.receivedAt = Date::fromTimeIntervalSince1970(1'800'000'000);
    file.transferID = file.id;
    file.accountID = kAccount;
    // The per-file folder is named by the upper-case UUID text of the file id. Both the receipt's
    // url and the written file use originalFileName(name) inside it.
    const QString stored = root + QLatin1Char('/') + uuidUpperString(file.id);
    file.url = stored + QLatin1Char('/') + originalFileName(name);
    if (!QDir().mkdir(stored))
        std::abort();
    writeFile(stored + QStringLiteral("/receipt.json"), file.encodeReceiptFile());
    writeFile(stored + QLatin1Char('/') + originalFileName(name), QByteArray(1, 'x'));
    const QList<VrelLinkReceivedFile> listed = VrelLinkFileStorage(root, kAccount).receivedFiles();
    // Exactly one entry is expected because the folder was emptied before this run wrote its file.
    if (listed.size() != 1 || listed.first().fileName != name)
        std::abort();
    return 0;
}
