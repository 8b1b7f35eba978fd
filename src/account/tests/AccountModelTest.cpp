/*
 * Exercises the account screen's model against a fake account service, a real project store in a
 * temporary folder and a fake link that records what it is told. The fixture signs in before each
 * test, and makeModel builds a model over that account, the store and the link, with a browser
 * sign-in that finishes at once unless a test supplies its own. The tests cover the device list
 * and its codes, refusals while recording, a busy camera or a video import, sign-out, account
 * deletion with or without videos, and which sign-in attempt may set the message.
 */
#include "AccountTestSupport.h"

#include "account/KavroAccountModel.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "platform/AccountKey.h"
#include "projects/ProjectStore.h"
#include "testing/ProjectStoreTestAccess.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <qcoro/qcorotimer.h>

namespace kavro::testing {
namespace {

using Reply = FakeAccountService::Reply;

// The link coordinator as the screen sees it, recording every call.
class FakeLink : public KavroAccountLink {
public:
    KavroDeviceRole role() const override { return m_role; }
    // Refuses while recording or while the camera reports busy; an unknown busy state counts as
    // idle. changed is emitted either way.
    void setRole(KavroDeviceRole role) override
    {
        if (isRecording || busy.value_or(false)) {
            m_error = QStringLiteral("Finish or recover recording before changing this device's role.");
        } else {
            m_role = role;
            m_error.reset();
        }
        emit changed();
    }
    bool recording() const override { return isRecording; }
    std::optional<bool> cameraIsBusy() const override { return busy; }
    std::optional<QString> error() const override { return m_error; }
    QString deviceName() const override { return QStringLiteral("Studio"); }
    QString platformName() const override { return QStringLiteral("Mac"); }
    // Only syncAccount and stop are recorded, the calls the tests check for.
    void syncAccount() override { calls << QStringLiteral("syncAccount"); }
    void stop() override { calls << QStringLiteral("stop"); }

    bool isRecording = false;
    std::optional<bool> busy;
    // Calls in the order they came.
    QStringList calls;

private:
    KavroDeviceRole m_role = KavroDeviceRole::control;
    std::optional<QString> m_error;
};

class AccountModelTest : public AccountTest {
protected:
    void SetUp() override
    {
        session = service.createSession();
        account = signedIn(session);
    }

    // The default sign-in finishes at once; the default cancel is empty.
    std::unique_ptr<KavroAccountModel> makeModel(KavroAccountModel::BrowserSignIn signIn = {},
                                                 KavroAccountModel::CancelBrowserSignIn cancel = {})
    {
        if (!signIn)
            signIn = [](QString, CancellationToken) -> QCoro::Task<void> { co_return; };
        return std::make_unique<KavroAccountModel>(store, *account, link, std::move(signIn), std::move(cancel));
    }

    QTemporaryDir dir;
    // Declared after dir because members are built in declaration order, and the store takes the
    // folder's path.
    ProjectStore store {dir.path()};
    FakeLink link;
    VrelV2AccountSession session;
    std::unique_ptr<VrelV2Account> account;
};

TEST_F(AccountModelTest, ListsActiveRegistrationsInTheServiceOrderAndMarksThisDevice)
{
    const QString other = uuidUpperString(QUuid::createUuid());
    const QString revoked = uuidUpperString(QUuid::createUuid());
    // The service order is kept. A null or missing revoked_at counts as active, the name with
    // markup is kept as text, and the extra top-level key is ignored.
    service.enqueueReply("GET", QStringLiteral("devices"),
                         Reply::json({{"devices",
                                       {{{"id", other.toStdString()}, {"name", "Zed"}, {"revoked_at", nullptr}},
                                        {{"id", revoked.toStdString()}, {"name", "Old"}, {"revoked_at", 17}},
                                        {{"id", session.deviceID.toStdString()}, {"name", "<b>Mine</b>"}}}},
                                      {"extra", 1}}));
    auto model = makeModel();
    model->reloadForAccount();
    // devices() holds every entry, the revoked one too; activeDevices() leaves it out.
    ASSERT_TRUE(spinUntil([&] { return model->devices().size() == 3; }));
    const QList<AccountDevice> rows = model->activeDevices();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].name, QStringLiteral("Zed"));
    EXPECT_FALSE(model->isThisDevice(rows[0]));
    EXPECT_EQ(rows[1].name, QStringLiteral("<b>Mine</b>"));
    EXPECT_TRUE(model->isThisDevice(rows[1]));
    EXPECT_FALSE(model->message());

    // The account code is the first 12 characters of the account key; the device code is the
    // device ID up to its first hyphen.
    EXPECT_EQ(model->accountCode(), accountKey(session.accountID).left(12));
    EXPECT_EQ(model->accountCode()->size(), 12);
    EXPECT_EQ(model->deviceCode(), session.deviceID.section(QLatin1Char('-'), 0, 0));
    EXPECT_EQ(KavroAccountModel::signInDeviceName(QStringLiteral("Studio"), QStringLiteral("Mac")),
              QStringLiteral("Studio \u00B7 Mac \u00B7 Kavro Vrel"));
    // An empty device name falls back to the platform name.
    EXPECT_EQ(KavroAccountModel::signInDeviceName(QString(), QStringLiteral("Mac")),
              QStringLiteral("Mac \u00B7 Mac \u00B7 Kavro Vrel"));

    // A reply of another shape fails the load and keeps the list.
    service.enqueueReply("GET", QStringLiteral("devices"), Reply::json({{"devices", {{{"id", "x"}}}}}));
    runTask(model->refreshDevices());
    EXPECT_EQ(model->devices().size(), 3);
    ASSERT_TRUE(model->message());
    EXPECT_TRUE(model->message()->startsWith(QStringLiteral("The data could not be read")));
    // A successful refresh keeps the earlier message; only a reload clears it.
    runTask(model->refreshDevices());
    EXPECT_TRUE(model->message());
    EXPECT_FALSE(model->working());
}

// A session published while the load runs makes the model drop that load's answer, so the newly
// registered device does not appear.
TEST_F(AccountModelTest, ASessionChangeDuringTheLoadKeepsTheListAndSaysSo)
{
    auto model = makeModel();
    model->reloadForAccount();
    ASSERT_TRUE(spinUntil([&] { return model->devices().size() == 1; }));

    VrelV2AccountSession renewed = session;
    renewed.token = QStringLiteral("another-token");
    // Runs on each request, so the renewed session lands mid-load.
    service.onRequest = [&](const FakeAccountService::Request&) { account->publishSession(renewed); };
    service.registerDevice(session.accountID, uuidUpperString(QUuid::createUuid()), QStringLiteral("New"));
    runTask(model->refreshDevices());
    EXPECT_EQ(model->devices().size(), 1);
    EXPECT_EQ(model->message(), QString::fromLatin1(AccountText::sessionChanged));

    // Another account: the list and the message are emptied and loaded again.
    service.onRequest = nullptr;
    const VrelV2AccountSession other = service.createSession();
    // A different account clears the list and the message at once, then reloads for the new
    // account.
    account->publishSession(other);
    EXPECT_TRUE(model->devices().isEmpty());
    EXPECT_FALSE(model->message());
    ASSERT_TRUE(spinUntil([&] { return model->devices().size() == 1; }));
    EXPECT_TRUE(model->isThisDevice(model->devices().first()));
}

TEST_F(AccountModelTest, RecordingCameraAndImportsHoldTheAccount)
{
    auto model = makeModel();
    struct Case {
        const char* name;
        bool recording;
        std::optional<bool> busy;
        bool importing;
        bool signOut;
        bool remove;
    };
    // The signOut column also governs role changes. An import blocks only deletion; a camera
    // reported idle behaves like no camera report.
    const Case cases[] = {
        {"idle", false, std::nullopt, false, true, true},
        {"camera hook says idle", false, false, false, true, true},
        {"recording", true, std::nullopt, false, false, false},
        {"camera busy", false, true, false, false, false},
        {"importing", false, std::nullopt, true, true, false},
    };
    const QUuid project = QUuid::createUuid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link.isRecording = c.recording;
        link.busy = c.busy;
        // The import starts and ends within each pass so it does not carry into the next case.
        if (c.importing)
            ProjectStoreTestAccess::beginVideoImport(store, {session.accountID, project});
        EXPECT_EQ(model->canSignOut(), c.signOut);
        EXPECT_EQ(model->canChangeRole(), c.signOut);
        EXPECT_EQ(model->canDeleteAccount(), c.remove);
        EXPECT_TRUE(model->canRefreshDevices());

        // The operations check again when they start, and send nothing.
        if (!c.remove) {
            runTask(model->deleteAccount());
            EXPECT_EQ(model->message(), QString::fromLatin1(KavroAccountModel::kFinishBeforeDeleting));
        }
        if (!c.signOut) {
            runTask(model->signOut());
            EXPECT_EQ(model->message(), QString::fromLatin1(KavroAccountModel::kFinishRecordingBeforeSignOut));
        }
        if (c.importing)
            ProjectStoreTestAccess::endVideoImport(store, {session.accountID, project});
    }
    // All refusals together sent no request, made no link call and kept the session.
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_TRUE(link.calls.isEmpty());
    EXPECT_TRUE(account->session());
}

TEST_F(AccountModelTest, RefusalsSendNothing)
{
    auto model = makeModel();
    link.isRecording = true;
    runTask(model->signOut());
    runTask(model->deleteAccount());
    // Each refusal replaces the message, so deletion's text is the one left.
    EXPECT_EQ(model->message(), QString::fromLatin1(KavroAccountModel::kFinishBeforeDeleting));
    EXPECT_TRUE(account->session());
    EXPECT_EQ(service.requestCount(), 0);
    EXPECT_TRUE(link.calls.isEmpty());
    // The role change is the coordinator's to refuse.
    model->setRole(KavroDeviceRole::camera);
    EXPECT_EQ(link.role(), KavroDeviceRole::control);
    EXPECT_EQ(link.error(), QStringLiteral("Finish or recover recording before changing this device's role."));
}

TEST_F(AccountModelTest, SignOutStopsTheLinkEvenWhenTheServiceFails)
{
    auto model = makeModel();
    service.enqueueReply("POST", QStringLiteral("auth/signout"), Reply::error(500, QStringLiteral("Server down.")));
    runTask(model->signOut());
    // The link is stopped, and the session cleared, even though the service failed; its text
    // becomes the message.
    EXPECT_EQ(link.calls, QStringList {QStringLiteral("stop")});
    EXPECT_FALSE(model->working());
    EXPECT_FALSE(account->session());
    EXPECT_EQ(model->message(), QStringLiteral("Server down."));
}

TEST_F(AccountModelTest, DeletionKeepsOrRemovesVideosAndReportsAFailedCleanUp)
{
    // The first pass's deletion ends the session, so the second pass signs in again.
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        if (!account->session()) {
            session = service.createSession();
            account = signedIn(session);
        }
        store.setAccount(session.accountID);
        const QUuid project = store.createProject(QStringLiteral("Pitch"), QStringLiteral("Words."));
        const QString movie = store.projectFolder(project) + QStringLiteral("/original.mov");
        writeFileAtomically(movie, "movie");
        auto model = makeModel();
        model->setKeepVideoFiles(keep);
        EXPECT_TRUE(model->deletionConfirmationMessage().contains(
            keep ? QStringLiteral("Video files inside Kavro Vrel on this device are kept. ")
                 : QStringLiteral("Video files inside Kavro Vrel on this device are also deleted. ")));
        runTask(model->deleteAccount());
        EXPECT_FALSE(account->session());
        EXPECT_FALSE(model->working());
        EXPECT_EQ(QFileInfo::exists(movie), keep);
        // The link is stopped first.
        EXPECT_EQ(link.calls.first(), QStringLiteral("stop"));
        link.calls.clear();
    }

    // The cloud account is gone but the local clean-up fails: the notice says so.
    session = service.createSession();
    account = signedIn(session);
    store.setAccount(session.accountID);
    store.createProject(QStringLiteral("Pitch"), QStringLiteral("Words."));
    service.setDeletionNotice(QStringLiteral("Deleted on the service."));
    auto model = makeModel();
    {
        // Removals fail only while faults is in scope, which covers just the deletion.
        FileSystemFaults faults(FileOperation::remove);
        runTask(model->deleteAccount());
    }
    EXPECT_FALSE(account->session());
    ASSERT_TRUE(account->deletionNotice());
    // The local failure is added to the service's notice and not set as the model's message.
    EXPECT_TRUE(account->deletionNotice()->startsWith(
        QStringLiteral("Deleted on the service. Some local files could not be cleaned up: ")));
    EXPECT_FALSE(model->message());
}

TEST_F(AccountModelTest, AFailedDeletionKeepsEverythingAndBindsTheLinkAgain)
{
    store.setAccount(session.accountID);
    const QUuid project = store.createProject(QStringLiteral("Pitch"), QStringLiteral("Words."));
    service.enqueueReply("DELETE", QStringLiteral("kavro/account"), Reply::error(500, QStringLiteral("No.")));
    auto model = makeModel();
    runTask(model->deleteAccount());
    EXPECT_EQ(model->message(), QStringLiteral("No."));
    // After a failed deletion the stopped link is bound to the account again.
    EXPECT_EQ(link.calls, (QStringList {QStringLiteral("stop"), QStringLiteral("syncAccount")}));
    EXPECT_TRUE(account->session());
    EXPECT_TRUE(QFileInfo(store.projectFolder(project)).isDir());

    // Nobody signed in: nothing happens, nothing is said.
    account->publishSession(std::nullopt);
    link.calls.clear();
    model->reloadForAccount();
    runTask(model->deleteAccount());
    EXPECT_FALSE(model->message());
    EXPECT_TRUE(link.calls.isEmpty());
}

TEST_F(AccountModelTest, OnlyTheCurrentSignInAttemptSpeaks)
{
    account->publishSession(std::nullopt);
    QList<std::pair<QString, CancellationToken>> attempts;
    std::function<void()> finish;
    bool fail = false;
    bool cancelledByScreen = false;
    auto model = makeModel(
        [&](QString name, CancellationToken token) -> QCoro::Task<void> {
            attempts.append({name, token});
            // Wait until the test lets the attempt end.
            while (!finish && !token.isCancelled()) {
                QTimer wait;
                wait.setSingleShot(true);
                wait.start(5);
                co_await wait;
            }
            // Cancellation is checked first, so a cancelled attempt ends quietly even once finish
            // is set.
            if (token.isCancelled())
                throw CancellationError();
            if (fail)
                throw Error(QStringLiteral("Apple sign-in could not be completed. Try again."));
            co_return;
        },
        [&] { cancelledByScreen = true; });

    model->startSignIn();
    EXPECT_TRUE(model->working());
    // A second start while an attempt is running adds no attempt.
    model->startSignIn(); // ignored while one runs
    ASSERT_EQ(attempts.size(), 1);
    EXPECT_TRUE(attempts.first().first.endsWith(QStringLiteral(" \u00B7 Mac \u00B7 Kavro Vrel")));

    // Cancelled: no text, and the attempt ends by itself.
    model->cancelSignIn();
    EXPECT_TRUE(cancelledByScreen);
    ASSERT_TRUE(spinUntil([&] { return !model->working(); }));
    EXPECT_FALSE(model->message());
    EXPECT_TRUE(link.calls.isEmpty());

    // Failed: the sentence, then Try again starts a new attempt.
    fail = true;
    // Any non-empty function ends the wait loop.
    finish = [] {};
    model->startSignIn();
    ASSERT_TRUE(spinUntil([&] { return !model->working(); }));
    EXPECT_EQ(model->message(), QStringLiteral("Apple sign-in could not be completed. Try again."));
    fail = false;
    // A new attempt clears the old message at once; its success syncs the link once.
    model->startSignIn();
    EXPECT_FALSE(model->message());
    ASSERT_TRUE(spinUntil([&] { return !model->working(); }));
    EXPECT_EQ(link.calls, QStringList {QStringLiteral("syncAccount")});
    // Three attempts: cancelled, failed and successful.
    EXPECT_EQ(attempts.size(), 3);
}

} // namespace
} // namespace kavro::testing
