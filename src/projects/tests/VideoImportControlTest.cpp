// The import control's request and state, apart from its widgets: a real
// store, movies made at test time, and capture sides that hold a project or
// not.
#include "projects/KavroCaptureProjectSource.h"
#include "projects/KavroVideoImportError.h"
#include "projects/KavroVideoImportModel.h"
#include "projects/KavroVideoImportPresentation.h"
#include "projects/tests/ProjectStoreTestSupport.h"

#include "base/Files.h"
#include "base/UserFolderCall.h"
#include "testing/AsyncTest.h"
#include "testing/HungShare.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>

#include <gtest/gtest.h>

#include <memory>

namespace kavro {
namespace {

using testing::spinUntil;
using testing::StoreFixture;
using Phase = KavroVideoImportPresentation::Phase;

// Table-driven check of the three presentation operations: each returns whether the state changed,
// and it changes only when the request identifier matches the current one and the phase allows the
// step. For example, beginLoading moves choosing to loading, while cancelChoosing on a loading
// state returns false and leaves it loading.
TEST(VideoImportPresentationTest, operationsChangeOnlyTheirOwnRequest)
{
    const QUuid id = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    // A default presentation holds no request, so every operation started from it reports no
    // change and leaves it empty.
    const KavroVideoImportPresentation none;
    const KavroVideoImportPresentation choosing{id, Phase::choosing};
    const KavroVideoImportPresentation loading{id, Phase::loading};

    enum class Op { beginLoading, cancelChoosing, finish };
    struct Case {
        const char* what;
        KavroVideoImportPresentation start;
        Op op;
        QUuid requestID;
        bool changed;
        KavroVideoImportPresentation end;
    };
    // Finish is the one operation accepted in both phases; cancelChoosing is accepted only while
    // choosing, so a cancel reported after loading began is ignored.
    const QList<Case> cases = {
        {"choosing, load", choosing, Op::beginLoading, id, true, loading},
        {"choosing, cancel", choosing, Op::cancelChoosing, id, true, none},
        {"choosing, finish", choosing, Op::finish, id, true, none},
        {"loading, cancel comes too late", loading, Op::cancelChoosing, id, false, loading},
        {"loading, finish", loading, Op::finish, id, true, none},
        {"choosing, other request loads", choosing, Op::beginLoading, other, false, choosing},
        {"choosing, other request cancels", choosing, Op::cancelChoosing, other, false, choosing},
        {"loading, other request finishes", loading, Op::finish, other, false, loading},
        {"none, load", none, Op::beginLoading, id, false, none},
        {"none, cancel", none, Op::cancelChoosing, id, false, none},
        {"none, finish", none, Op::finish, id, false, none},
    };
    // Each case works on its own copy of the start state, so one case's result cannot leak into
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KavroVideoImportPresentation p = c.start;
        bool changed = false;
        switch (c.op) {
        case Op::beginLoading: changed = p.beginLoading(c.requestID); break;
        case Op::cancelChoosing: changed = p.cancelChoosing(c.requestID); break;
        case Op::finish: changed = p.finish(c.requestID); break;
        }
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(p, c.end);
    }
}

// Stands in for the camera and router capture sides, answering captureProjectID with whatever
// project it was last told to hold.
class FakeCaptureSide : public KavroCaptureProjectSource {
public:
    std::optional<QUuid> captureProjectID() const override { return project; }
    // Sets the held project before emitting changed, so anything reacting to the signal already
    // reads the new value.
    void hold(std::optional<QUuid> id)
    {
        project = id;
        emit changed();
    }
    std::optional<QUuid> project;
};

// One call of the model's activity callback: the request it concerns, with true when that request
// begins and false when it ends. The defaulted equality lets a test compare the whole recorded
// sequence at once.
struct Activity {
    QUuid requestID;
    bool active;
    friend bool operator==(const Activity&, const Activity&) = default;
};

class VideoImportControlTest : public StoreFixture {
protected:
    // The base SetUp builds the store first; signing in and creating the project must come before
    // makeModel so the model is bound to an existing project of account-1.
    void SetUp() override
    {
        StoreFixture::SetUp();
        projectID = signInWithProject();
        model = makeModel();
    }

    // The callback appends to activity, so every begin and end of a request made by this model is
    // recorded in order. The two fake sides are handed over by address and must outlive the model,
    // which the fixture's member order ensures.
    std::unique_ptr<KavroVideoImportModel> makeModel()
    {
        return std::make_unique<KavroVideoImportModel>(
            projectID, [this](const QUuid& id, bool active) { activity.append({id, active}); }, store.get(), &camera,
            &router);
    }

    // Writes a synthetic movie into the temporary folder at test time; the default spec is used by
    // tests that need a valid video.
    QString movie(const QString& name, const kavro::testing::SyntheticMovie& spec = {}) const
    {
        const QString path = dir.filePath(name);
        kavro::testing::writeSyntheticMovie(path, spec);
        return path;
    }

    // Presses the button and checks that a request began.
    QUuid press()
    {
        model->chooseFile();
        EXPECT_TRUE(model->choosingFile());
        EXPECT_EQ(model->presentation().phase, Phase::choosing);
        // Falls back to a null QUuid when no request began, so a failed expectation above does not
        // stop the test.
        return model->presentation().requestID.value_or(QUuid());
    }

    // Returns false if spinUntil gives up before the model stops loading; callers assert on it.
    bool waitForImport() { return spinUntil([&] { return !model->loadingFile(); }); }

    QUuid projectID;
    FakeCaptureSide camera;
    FakeCaptureSide router;
    QList<Activity> activity;
    std::unique_ptr<KavroVideoImportModel> model;
};

// Each case sets up one reason to refuse an import, checks the button is disabled, then undoes it
// so the next case tests only its own reason.
TEST_F(VideoImportControlTest, buttonIsEnabledOnlyWhenNothingHoldsAnOriginal)
{
    EXPECT_TRUE(model->canImport());
    // A second project gives the other import and the capture sides something other than the
    // model's project to hold.
    const QUuid otherID = store->createProject(QStringLiteral("Other"), QStringLiteral("Script"));

    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    const QList<Case> cases = {
        {"project has an original",
         [&] { store->update(projectID, [](KavroProject& p) { p.originalFileName = QStringLiteral("original.mov"); }); },
         [&] { store->update(projectID, [](KavroProject& p) { p.originalFileName.reset(); }); }},
        {"project is recording", [&] { store->beginRecording(projectID, QUuid::createUuid()); },
         [&] {
             // Clears the recording marker directly on the project, since beginRecording was
             // called with a fresh capture ID that nothing ends.
             store->update(projectID, [](KavroProject& p) { p.activeRecordingCaptureID.reset(); });
         }},
        {"pending original",
         [&] { writeAll(store->projectFolder(projectID) + QStringLiteral("/.pending-original.json"), "{}"); },
         [&] { QFile::remove(store->projectFolder(projectID) + QStringLiteral("/.pending-original.json")); }},
        {"another project imports", [&] { ProjectStoreTestAccess::beginVideoImport(*store, {QStringLiteral("account-1"), otherID}); },
         [&] { ProjectStoreTestAccess::endVideoImport(*store, {QStringLiteral("account-1"), otherID}); }},
        {"camera holds another project", [&] { camera.hold(otherID); }, [&] { camera.hold(std::nullopt); }},
        {"router holds another project", [&] { router.hold(otherID); }, [&] { router.hold(std::nullopt); }},
        {"project deleted", [&] { store->deleteProject(projectID); }, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_FALSE(model->canImport());
        c.undo();
    }
    // The deletion case has an empty undo, so after the loop the button stays disabled.
    EXPECT_FALSE(model->canImport()); // the project is gone for good
}

TEST_F(VideoImportControlTest, cancellingTheDialogEndsTheRequestOnceWithoutMessage)
{
    const QUuid id = press();
    EXPECT_EQ(activity, (QList<Activity>{{id, true}}));
    // Pressing again while a request is open begins no second one.
    model->chooseFile();
    EXPECT_EQ(model->presentation().requestID, id);

    // Without a request identifier the failure only shows its message; the open request is left as
    // it was.
    model->handleImporterFailure({false, QStringLiteral("The folder cannot be read.")}, std::nullopt);
    EXPECT_EQ(model->message(), QStringLiteral("The folder cannot be read."));
    EXPECT_EQ(model->presentation().requestID, id); // no identifier: nothing to end

    model->cancelPresentation(id);
    EXPECT_FALSE(model->choosingFile());
    EXPECT_FALSE(model->message());
    EXPECT_FALSE(model->presentation().requestID);
    // Cancelling or finishing an already ended request must not report a second end, which the
    // activity check below confirms.
    model->cancelPresentation(id);
    model->finishPresentation(id);
    EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));
}

TEST_F(VideoImportControlTest, dialogEndingWithoutAFileEndsTheRequest)
{
    struct Case {
        const char* what;
        std::function<void(KavroVideoImportModel&, const QUuid&)> end;
        std::optional<QString> message;
    };
    const QList<Case> cases = {
        {"no file", [](KavroVideoImportModel& m, const QUuid& id) { m.handleImporterResult({}, id); }, std::nullopt},
        {"user cancelled",
         [](KavroVideoImportModel& m, const QUuid& id) { m.handleImporterFailure({true, QStringLiteral("x")}, id); },
         std::nullopt},
        {"dialog failed",
         [](KavroVideoImportModel& m, const QUuid& id) {
             m.handleImporterFailure({false, QStringLiteral("No access.")}, id);
         },
         QStringLiteral("No access.")},
        {"account changed", [](KavroVideoImportModel&, const QUuid&) {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh model for each case; activity is cleared after the swap so only this case's
        // begin and end are compared.
        model = makeModel();
        activity.clear();
        const QUuid id = press();
        // The account case calls no importer handler: switching account alone must end the open
        // request.
        if (std::string(c.what) == "account changed")
            store->setAccount(QStringLiteral("account-2"));
        else
            c.end(*model, id);
        EXPECT_FALSE(model->choosingFile());
        EXPECT_EQ(model->message(), c.message);
        EXPECT_FALSE(model->presentation().requestID);
        EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));
        // Switching back to account-1 sets up the next case and must not bring the ended request
        // back.
        store->setAccount(QStringLiteral("account-1"));
        EXPECT_FALSE(model->presentation().requestID);
    }
}

TEST_F(VideoImportControlTest, chosenMovieBecomesTheOriginal)
{
    const QString source = movie(QStringLiteral("clip.mp4"));
    const QUuid id = press();
    // Two files are handed over; the outcome checked below is a single original named
    // original.mp4.
    model->handleImporterResult({source, movie(QStringLiteral("second.mp4"))}, id);
    EXPECT_TRUE(model->loadingFile());
    EXPECT_TRUE(model->isBusy());
    EXPECT_FALSE(model->canImport());
    EXPECT_EQ(model->presentation().phase, Phase::loading);
    // A cancellation report arriving now changes nothing.
    model->cancelPresentation(id);
    EXPECT_EQ(model->presentation().phase, Phase::loading);

    // A control built while the import runs shows it too.
    auto rebuilt = makeModel();
    EXPECT_TRUE(rebuilt->isBusy());
    EXPECT_FALSE(rebuilt->loadingFile());

    ASSERT_TRUE(waitForImport());
    EXPECT_FALSE(model->message());
    EXPECT_FALSE(model->isBusy());
    EXPECT_FALSE(rebuilt->isBusy());
    // Once the import succeeds the project holds an original, which disables the button just as in
    // the first test.
    EXPECT_FALSE(model->canImport()); // the project now has its original
    EXPECT_EQ(store->project(projectID)->originalFileName, QStringLiteral("original.mp4"));
    EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));
}

TEST_F(VideoImportControlTest, failedImportShowsItsErrorAndEnablesTheButtonAgain)
{
    kavro::testing::SyntheticMovie audioOnly;
    audioOnly.video = false;
    const QUuid id = press();
    // A movie with audio but no video track, which the import refuses with the message checked
    // below.
    model->handleImporterResult({movie(QStringLiteral("voice.mp4"), audioOnly)}, id);
    ASSERT_TRUE(waitForImport());
    EXPECT_EQ(model->message(),
              QStringLiteral("Choose a playable video with a video track. The selected file has not been changed."));
    EXPECT_TRUE(model->canImport());
    EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));

    // The next press clears the old message once a file is chosen.
    const QUuid next = press();
    model->handleImporterResult({movie(QStringLiteral("clip.mp4"))}, next);
    // The old message is cleared as soon as a file is chosen, before the new import finishes.
    EXPECT_FALSE(model->message());
    ASSERT_TRUE(waitForImport());
    EXPECT_FALSE(model->message());
}

TEST_F(VideoImportControlTest, accountSwitchDuringTheImportFailsIt)
{
    const QUuid id = press();
    model->handleImporterResult({movie(QStringLiteral("clip.mp4"))}, id);
    // The request ends at once with the account switch, while the running import only fails when
    // it checks the account.
    store->setAccount(QStringLiteral("account-2"));
    // The request ends with the account; the import goes on until its check.
    EXPECT_FALSE(model->presentation().requestID);
    EXPECT_TRUE(model->loadingFile());
    ASSERT_TRUE(waitForImport());
    EXPECT_EQ(model->message(), QStringLiteral("The account changed before the recording finished saving."));
    EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));
    store->setAccount(QStringLiteral("account-1"));
    // Back on account-1 the project still has no original, so the failed import wrote nothing to
    // it.
    EXPECT_FALSE(store->project(projectID)->originalFileName);
}

// The movie's share stops answering while it is copied: the control's
// Cancel ends the import at once, with no error, and the button is usable
// again for another movie.
TEST_F(VideoImportControlTest, cancelEndsAnImportStuckReadingItsMovie)
{
    const QString source = movie(QStringLiteral("clip.mp4"));
    // Makes reads of the source file hang, as a share that stops answering would; the faults stay
    // in force for this object's scope.
    const auto held = kavro::testing::hungShare(source, FileOperation::read);
    FileSystemFaults faults(kavro::testing::HungShare::hang(held));
    // On leaving the test the share answers again, and the guard waits until the movie's folder is
    // no longer marked stuck so later tests start clean.
    const auto release = qScopeGuard([&] {
        held->answerAgain();
        EXPECT_TRUE(spinUntil([&] { return !userfolder::isStuck(QFileInfo(source).absolutePath()); }));
    });
    const QUuid id = press();
    model->handleImporterResult({source}, id);
    // Waits until the import's read has actually reached the hung share before cancelling.
    ASSERT_TRUE(spinUntil([&] { return held->calls > 0; }));
    EXPECT_FALSE(model->canImport());
    model->cancelImport();
    // The share still holds the read, and the wait is half the import's
    // limit of a minute: ending at all is ending without waiting for either.
    ASSERT_TRUE(spinUntil([&] { return !model->loadingFile(); }));
    // Only the one hung read was made: the cancelled import did not try the file again.
    EXPECT_EQ(held->calls, 1);
    EXPECT_FALSE(model->message());
    EXPECT_TRUE(model->canImport());
    // A cancelled import leaves no error message, enables the button again and sets no original.
    EXPECT_FALSE(store->project(projectID)->originalFileName);
}

TEST_F(VideoImportControlTest, withoutAnAccountTheDialogOpensButNoRequestBegins)
{
    // With no account signed in, the dialog still opens but the model has no request to begin, so
    // the callback is never called.
    store->setAccount(std::nullopt);
    model->chooseFile();
    EXPECT_TRUE(model->choosingFile());
    EXPECT_FALSE(model->presentation().requestID);
    EXPECT_TRUE(activity.isEmpty());

    store->setAccount(QStringLiteral("account-1")); // closes the dialog
    EXPECT_FALSE(model->choosingFile());
    // A file chosen all the same is refused: there was no account at the press.
    model->handleImporterResult({movie(QStringLiteral("clip.mp4"))}, std::nullopt);
    ASSERT_TRUE(waitForImport());
    EXPECT_EQ(model->message(), QStringLiteral("The account changed before the recording finished saving."));
    EXPECT_TRUE(activity.isEmpty());
    EXPECT_FALSE(store->project(projectID)->originalFileName);
}

TEST_F(VideoImportControlTest, disappearingEndsTheRequest)
{
    const QUuid id = press();
    // Disappearing ends an open request, reporting its end through the callback.
    model->disappeared();
    EXPECT_FALSE(model->presentation().requestID);
    EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));

    activity.clear();
    const QUuid next = press();
    // Destroying the model while a request is open also reports the end, so no request is left
    // marked active.
    model.reset();
    EXPECT_EQ(activity, (QList<Activity>{{next, true}, {next, false}}));
}

TEST_F(VideoImportControlTest, importOutlivesTheControl)
{
    const QUuid id = press();
    model->handleImporterResult({movie(QStringLiteral("clip.mp4"))}, id);
    model.reset();
    // The request ends with the control, but the import it started keeps running in the store.
    EXPECT_EQ(activity, (QList<Activity>{{id, true}, {id, false}}));
    // The store lists no running imports once this one finishes, after which the project has its
    // original.
    ASSERT_TRUE(spinUntil([&] { return store->videoImports().isEmpty(); }));
    EXPECT_TRUE(store->project(projectID)->originalFileName);
}

} // namespace
} // namespace kavro
