/*
 * Builds the shared fixture for the camera service tests: each test gets a freshly made service
 * with these pieces: a fake camera backend with one attached camera, scripted permissions, an
 * account client over in-memory stores and a manual clock, and a Sony sleeper on that same clock.
 * Helpers run a coroutine task to its end or launch it and keep watching, and they turn a thrown
 * Error into its message sentence, so tests compare sentences rather than exception objects.
 * makeService destroys any old service and drains the event loop before building a new one from
 * the fixture's option fields, so a test that changes captureTimeouts or sonyConfiguration must
 * call it again. Path helpers rebuild the account folder layout so tests can write or inspect
 * pending records and receipts directly on disk.
 */
#pragma once

// The fixture of the camera service tests: the real service with the real
// local capture controller and driver on the scripted camera backend (fed by
// the synthetic live source), a Sony session with a manual clock and
// sleeper, the real account client over in-memory stores, and helpers for
// the records of the account's camera folder.

#include "camera/KavroCameraService.h"
#include "camera/tests/KavroCameraServiceTestAccess.h"

#include "account/VrelV2Account.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/UuidText.h"
#include "model/KavroCameraError.h"
#include "platform/AccountKey.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/FakeCameraBackend.h"
#include "testing/FakeUsbPtpCamera.h"
#include "testing/ManualSonySleeper.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QFileInfo>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

namespace kavro::cameratest {

using Service = KavroCameraService;
using Access = KavroCameraServiceTestAccess;
using Phase = KavroCameraService::Phase;
using Source = KavroCameraService::Source;
using Pending = KavroCameraService::Pending;
using CollectionPhase = KavroOriginalCollectionProgress::Phase;
using kavro::testing::runTask;
using kavro::testing::spinUntil;

// Device identifier shared by the published session and by every receipt built here, so fixture
// receipts agree with the signed-in device.
inline const QString kDevice = QStringLiteral("0B7E5C2A-0000-4222-8333-944455556666");
// Identifier of the single fake camera attached in SetUp; the finishing tests write it into
// capture sidecars as the recording camera.
inline const QString kCamera = QStringLiteral("usb-Acme_Desk_Cam_1111-video-index0");

// The sentence of what `f` throws, or nothing.
inline std::optional<QString> failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Error& error) {
        // Only Error is caught; any other exception leaves this helper and fails the test on its
        // own.
        return error.message();
    }
    return std::nullopt;
}

// Drives the task to completion with runTask and discards its result, reporting only the message
// of a thrown Error, or nullopt when none was thrown.
template <typename T>
std::optional<QString> taskFailure(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (const Error& error) {
        return error.message();
    }
    return std::nullopt;
}

// Sentence the tests expect when a stored choice or record does not belong to the take being
// finished.
inline QString identityText()
{
    return QStringLiteral("The remote response did not match this capture’s identity.");
}

// The outcome of a task left running while the test goes on.
struct Outcome {
    // Set only after the awaited task has returned or thrown, and after error is stored, so a test
    // that sees done also sees the final error.
    bool done = false;
    std::exception_ptr error;
    // Rethrows the stored exception to read an Error's message; with nothing stored the answer is
    // nullopt, and an exception that is not an Error propagates out of this call.
    std::optional<QString> sentence() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const Error& e) {
            return e.message();
        }
        return std::nullopt;
    }
    // True only for a KavroCameraError of kind notDispatched; no exception, or any other exception
    // (swallowed by the catch-all), gives false.
    bool notDispatched() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const KavroCameraError& e) {
            return e.kind() == KavroCameraError::Kind::notDispatched;
        } catch (...) {
        }
        return false;
    }
};

// The wrapper coroutine is invoked at once and its own Task is not kept; the test follows the work
// only through the shared Outcome, which both the caller and the wrapper hold.
template <typename T>
std::shared_ptr<Outcome> launch(QCoro::Task<T> task)
{
    auto outcome = std::make_shared<Outcome>();
    [](QCoro::Task<T> awaited, std::shared_ptr<Outcome> into) -> QCoro::Task<void> {
        try {
            // Every exception is captured, not only Error, so notDispatched and sentence can both
            // inspect it later.
            co_await awaited;
        } catch (...) {
            into->error = std::current_exception();
        }
        into->done = true;
    }(std::move(task), outcome);
    return outcome;
}

// Base fixture: SetUp attaches one 320x240 camera with a 30 fps active format and grants camera
// and microphone before the service is built, so the service starts out seeing them.
class CameraServiceTest : public ::testing::Test {
protected:
    // Accounts of their own: tests run in parallel in one data folder.
    const QString kAccount = uuidUpperString(QUuid::createUuid());
    const QString kOtherAccount = uuidUpperString(QUuid::createUuid());

    void SetUp() override
    {
        kavro::testing::FakeCamera camera;
        camera.device = CameraDevice{kCamera, QStringLiteral("Desk Cam")};
        camera.formats = {{QSize(320, 240), 1, 30}};
        camera.initialFormat = CameraActiveFormat{QSize(320, 240), 30};
        fake->attached = {camera};
        permissions->camera = true;
        permissions->microphone = true;
        makeService();
    }

    void TearDown() override
    {
        // The service is destroyed first and the loop drained afterwards, so events queued by its
        // destruction run while the stores, clock and backend it was given are still alive.
        service.reset();
        drainEventLoop();
    }

    void makeService()
    {
        // Resetting first lets the old service go away before the new one is made; options are
        // read from the fixture fields at this moment, so change them before calling.
        service.reset();
        drainEventLoop();
        Service::Options options;
        options.sonySleeper = &sleeper;
        options.captureDriver.movie.queueCapacity = 240;
        options.captureTimeouts = captureTimeouts;
        options.sonyConfiguration = sonyConfiguration;
        service = std::make_unique<Service>(account, settings, clock, fake, permissions,
                                            std::make_unique<FakeUsbPtpDeviceBrowser>(), options);
    }

    // The local camera listed and its preview prepared.
    void prepareLocalCamera()
    {
        runTask(service->refresh());
        // Preview availability arrives after refresh returns, so the fixture spins for it; the
        // ASSERT ends the calling test on timeout.
        ASSERT_TRUE(spinUntil([&] { return service->local().previewAvailable(); }));
    }

    // Feeds the synthetic camera's pictures (and sound) until `condition`.
    bool feedUntil(const std::function<bool()>& condition)
    {
        // Each spin delivers one 1/30 s slice starting at the running position m_fed, so later
        // calls continue the same media timeline; the third slice, for example, covers 2/30 to
        // 3/30 s.
        return spinUntil([&] {
            fake->deliver(source, m_fed, m_fed + 1.0 / 30);
            m_fed += 1.0 / 30;
            return condition();
        });
    }
    // Feeds `seconds` of the synthetic camera.
    void feedFor(double seconds)
    {
        // The target is relative to what was already fed; feedFor(1.0) from zero delivers about 30
        // slices, one more if the summed 1/30 steps fall just short of 1.0.
        const double until = m_fed + seconds;
        feedUntil([&] { return m_fed >= until; });
    }

    void signIn(const QString& accountID)
    {
        // Publishes a session for any given account, always with kDevice as the device, so tests
        // can sign in as kAccount or as another account.
        account.publishSession(VrelV2Account::Session{accountID, kDevice, QStringLiteral("token"), 4102444800,
                                                      QStringLiteral("kavrovrel")});
    }

    QString folderOf(const std::optional<QString>& accountID) const
    {
        // Rebuilds the per-account folder from accountDigest under application support, so tests
        // can place and read files without going through the service.
        return standardPath(StandardFolder::applicationSupport,
                            QStringLiteral("KavroVrel/Camera/") + accountDigest(accountID));
    }
    QString folder() const { return folderOf(kAccount); }
    QString pendingPath(const std::optional<QString>& accountID) const
    {
        return folderOf(accountID) + QStringLiteral("/pending.json");
    }
    // A new place for an imported Sony original of `captureID` in the account's folder.
    QString sonyOriginalPath(const QUuid& captureID) const
    {
        // The file name comes from the service's own naming function, so the path has the same
        // form an import creates.
        return folder() + QStringLiteral("/Sony Originals/") + Service::newSonyOriginalFileName(captureID);
    }
    QString receiptPath(const QUuid& captureID) const
    {
        // Receipts sit directly in the account folder as the upper-case capture UUID followed by
        // .receipt.json.
        return folder() + QLatin1Char('/') + uuidUpperString(captureID) + QStringLiteral(".receipt.json");
    }

    Pending pendingRecord(const QUuid& captureID, const std::optional<QUuid>& projectID, bool stopped) const
    {
        // Fixed created and optional stopped times 59.75 s apart (800000060.25 − 800000000.5), so
        // tests can compare stoppedAt exactly after a round trip through disk.
        Pending record;
        record.accountID = kAccount;
        record.captureID = captureID;
        record.projectID = projectID;
        record.createdAt = Date::fromTimeIntervalSinceReferenceDate(800000000.5);
        if (stopped)
            record.stoppedAt = Date::fromTimeIntervalSinceReferenceDate(800000060.25);
        return record;
    }

    void writeRecordFile(const QString& path, const QByteArray& bytes) const { writeFileAtomically(path, bytes); }

    // A file of `bytes` bytes at `path` (folders made).
    static void writeBytes(const QString& path, qint64 bytes)
    {
        // A single repeated character fills the file; only its length matters to callers.
        writeFileAtomically(path, QByteArray(bytes, 'k'));
    }

    VrelV2OriginalReceipt receiptFor(const QUuid& captureID, std::optional<QString> localURL) const
    {
        VrelV2OriginalReceipt receipt;
        receipt.captureID = captureID;
        receipt.sourceDeviceID = kDevice;
        // The source object follows the local-capture: prefix plus upper-case capture UUID, the
        // form the finishing test expects for a recovered local movie; sha256 is 64 characters,
        // the length of a hex SHA-256 digest.
        receipt.sourceObjectID = QStringLiteral("local-capture:") + uuidUpperString(captureID);
        receipt.bytes = 10;
        receipt.localURL = std::move(localURL);
        receipt.sha256 = QString(64, QLatin1Char('a'));
        return receipt;
    }

    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    ManualClock clock{Date::fromTimeIntervalSinceReferenceDate(800000000.0), 100.0};
    VrelV2Account account{secrets, settings, clock};
    std::shared_ptr<kavro::testing::FakeCameraBackend> fake = std::make_shared<kavro::testing::FakeCameraBackend>();
    std::shared_ptr<kavro::testing::ScriptedCapturePermissions> permissions =
        std::make_shared<kavro::testing::ScriptedCapturePermissions>();
    // The sleeper is built on the fixture's clock, so Sony listing pauses are released by the test
    // through the sleeper rather than by real time.
    ManualSonySleeper sleeper{clock};
    kavro::testing::SyntheticLiveSource source;
    MacCaptureTimeouts captureTimeouts{std::chrono::milliseconds(6000), std::chrono::milliseconds(6000)};
    // Starts from the service defaults; a test may alter it and then call makeService again.
    SonySessionConfiguration sonyConfiguration = Service::defaultSonyConfiguration();
    std::unique_ptr<Service> service;
    // Seconds of synthetic media delivered so far; only feedUntil advances it.
    double m_fed = 0;
};

// A take's project and capture, with the test's account signed in.
class SignedInTakeTest : public CameraServiceTest {
protected:
    // Random per test, so records one test writes never match another test's take.
    const QUuid project = QUuid::createUuid();
    const QUuid capture = QUuid::createUuid();

    void SetUp() override
    {
        CameraServiceTest::SetUp();
        // Sign-in happens only after the base SetUp has built the service.
        signIn(kAccount);
    }
};

} // namespace kavro::cameratest
