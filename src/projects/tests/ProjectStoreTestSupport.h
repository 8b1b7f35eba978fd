#pragma once

#include "base/Clock.h"
#include "base/Files.h"
#include "platform/AccountKey.h"
#include "platform/SettingsStore.h"
#include "projects/ProjectStore.h"
#include "testing/AsyncTest.h"
#include "testing/ProjectStoreTestAccess.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace kavro::testing {

// A store in a temporary base folder with a manual clock, an in-memory
// settings store and a home folder of its own.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        home = dir.filePath(QStringLiteral("home"));
        QDir().mkpath(home);
        base = dir.filePath(QStringLiteral("base"));
        store = makeStore();
    }
    void TearDown() override
    {
        // An index write queued by the test's last change ends on a later
        // turn of the loop: let it, so nothing the store started outlives
        // the test.
        if (store) {
            EXPECT_TRUE(spinUntil([this] { return !store->indexWriting(); }));
        }
    }

    std::unique_ptr<ProjectStore> makeStore(bool deviceStorage = false) const
    {
        ProjectStore::Options options;
        options.clock = clock;
        options.settings = settings;
        options.homePath = home;
        options.documentsPath = dir.filePath(QStringLiteral("Documents"));
        options.applicationSupportPath = dir.filePath(QStringLiteral("Support"));
        options.encodeIndex = encodeIndex;
        auto made = deviceStorage ? std::make_unique<ProjectStore>(std::nullopt, options)
                                  : std::make_unique<ProjectStore>(base, options);
        made->setUserFolderStallLimit(userFolderStallLimit);
        return made;
    }

    QString accountRoot(const QString& account) const
    {
        return base + QStringLiteral("/Accounts/") + accountKey(account);
    }
    Date now() const { return clock->now(); }
    QString indexPath() const { return store->root() + QStringLiteral("/projects.json"); }

    static QByteArray readAll(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return file.readAll();
    }
    static void writeAll(const QString& path, const QByteArray& data)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
    }

    // A signed-in store with one new project.
    QUuid signInWithProject(const QString& account = QStringLiteral("account-1"))
    {
        store->setAccount(account);
        return store->createProject(QStringLiteral("Title"), QStringLiteral("Script"));
    }

    QTemporaryDir dir;
    QString home;
    QString base;
    std::shared_ptr<ManualClock> clock =
        std::make_shared<ManualClock>(Date::fromTimeIntervalSinceReferenceDate(1000));
    std::shared_ptr<InMemorySettingsStore> settings = std::make_shared<InMemorySettingsStore>();
    // The index encoder of the stores made from now on (the real one when null).
    std::function<QByteArray(const QList<KavroProject>&)> encodeIndex;
    // How long an import's read of a chosen movie may go without progress.
    std::chrono::milliseconds userFolderStallLimit = kUserFolderStallLimit;
    std::unique_ptr<ProjectStore> store;
};

// Expects `call` to throw the store error `kind`.
template <typename Call>
void expectStoreError(ProjectStore::StoreError::Kind kind, Call&& call)
{
    try {
        call();
        ADD_FAILURE() << "expected: " << ProjectStore::StoreError::text(kind).toStdString();
    } catch (const ProjectStore::StoreError& e) {
        EXPECT_EQ(e.kind(), kind) << e.message().toStdString();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
}

// Expects `call` to throw an error whose sentence is exactly `message`.
template <typename Call>
void expectErrorMessage(const QString& message, Call&& call)
{
    try {
        call();
        ADD_FAILURE() << "expected: " << message.toStdString();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), message);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected error: " << e.what();
    }
}

// What the store says when the index cannot be written (the file helpers'
// injected failure is EIO).
inline const QString kIndexWriteFailure = QStringLiteral("Your projects could not be saved: Input/output error.");

} // namespace kavro::testing
