#pragma once

// What the editor's tests share about the export destination store: waiting
// for a folder's check, and making sure no test leaves a sweep or a folder
// check running into the next one (where it could call that test's
// FileSystemFaults hook).

#include "base/Files.h"
#include "base/Json.h"
#include "base/ProcessIdentity.h"
#include "editor/KavroExportDestinationStore.h"
#include "testing/HungShare.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUuid>

#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <utility>

namespace kavro::edittest {

// Generous: a sanitizer build on a loaded machine.
inline constexpr int kFolderCheckPatienceMs = 60000;

// Waits until the store's folder check has answered.
inline bool folderChecked(const KavroExportDestinationStore& store)
{
    return QTest::qWaitFor([&store] { return store.folderCheck() == KavroExportDestinationStore::FolderCheck::none; },
                           kFolderCheckPatienceMs);
}

// Chooses `folder` and waits for its check.
inline void useFolder(KavroExportDestinationStore& store, const QString& folder)
{
    store.setFolder(folder);
    ASSERT_TRUE(folderChecked(store)) << folder.toStdString();
}

// A new name of a hidden copy.
inline QString newHiddenName()
{
    return KavroExportDestinationStore::temporaryPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Writes by hand the record of a delivery into `folder` under `name`, of a
// process on the computer and in the boot given (unnamed: as records written
// before they named them).
inline void writeDeliveryRecord(const QString& folder, const QString& name, qint64 processID, quint64 processStart,
                                std::optional<QString> machineID = std::nullopt,
                                std::optional<QString> bootID = std::nullopt)
{
    const KavroExportDestinationStore::DeliveryRecord record{folder, name, processID, processStart,
                                                             std::move(machineID), std::move(bootID)};
    writeFileAtomically(KavroExportDestinationStore::deliveryRecordsFolder() + QLatin1Char('/') +
                            name.mid(KavroExportDestinationStore::temporaryPrefix.size()) + QStringLiteral(".json"),
                        JsonWriter::encode(record));
}

// A hidden copy `name` in `folder` left by a killed delivery of this
// install: the file and the record of a process that is gone (this one's id
// with another start time, as when the id was used again).
inline void leaveKilledDelivery(const QString& folder, const QString& name)
{
    QFile file(folder + QLatin1Char('/') + name);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(48, 'x'));
    file.close();
    const quint64 start = processStartTime(QCoreApplication::applicationPid()).value_or(0);
    writeDeliveryRecord(folder, name, QCoreApplication::applicationPid(), start + 1);
}

// The records of this install's deliveries that have not finished.
inline QStringList deliveryRecords()
{
    return QDir(KavroExportDestinationStore::deliveryRecordsFolder())
        .entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

using kavro::testing::HungShare;
using kavro::testing::hungShare;

// After every test: the sweep thread and the folder checks it started have ended.
class BackgroundWorkEndsWithItsTest final : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& test) override
    {
        if (!KavroExportDestinationStore::waitForBackgroundWork(std::chrono::milliseconds(kFolderCheckPatienceMs)))
            ADD_FAILURE() << test.name() << " left a sweep or a folder check running";
    }
};

inline const bool backgroundWorkEndsWithItsTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new BackgroundWorkEndsWithItsTest);
    return true;
}();

} // namespace kavro::edittest
