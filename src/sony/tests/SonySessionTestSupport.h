#pragma once

// The session fixtures shared by the Sony session tests: a PTP/IP camera
// simulator on loopback, a manual clock and sleeper, settings in memory, and
// a session that SonyCameraSessionTestAccess connects to the simulator; and
// the helpers for tasks that run on while a test goes on.

#include "sony/SonyCameraSession.h"
#include "sony/tests/SonyTestSupport.h"

#include "base/Clock.h"
#include "base/UuidText.h"
#include "platform/SettingsStore.h"
#include "testing/AsyncTest.h"
#include "testing/ManualSonySleeper.h"
#include "testing/PtpIpCameraSimulator.h"
#include "testing/SonyCameraSessionTestAccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

namespace kavro::sonytest {

using Kind = SonyCameraError::Kind;
using Access = SonyCameraSessionTestAccess;
using Sim = PtpIpCameraSimulator;
using State = SonyMovieRecordingState;
using Phase = SonyConnectionPhase;
using kavro::testing::runTask;
using kavro::testing::spinUntil;
using ptpsim::PropertySpec;

inline constexpr auto shortWait = std::chrono::seconds(5);
inline const QString closedText =
    QStringLiteral("The camera connection closed. Reconnect to read its current recording state.");

// A task left running while the test goes on; its outcome is read later.
struct Running {
    bool done = false;
    std::exception_ptr error;
};

template <typename T>
std::shared_ptr<Running> start(QCoro::Task<T> task)
{
    auto running = std::make_shared<Running>();
    [](QCoro::Task<T> awaited, std::shared_ptr<Running> outcome) -> QCoro::Task<void> {
        try {
            co_await awaited;
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    }(std::move(task), running);
    return running;
}

inline std::optional<Kind> kindOf(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const SonyCameraError& cameraError) {
        return cameraError.kind();
    } catch (...) {
    }
    return std::nullopt;
}

template <typename T>
::testing::AssertionResult taskThrows(QCoro::Task<T> task, Kind kind)
{
    return throwsKind([&task] { runTask(std::move(task), std::chrono::seconds(20)); }, kind);
}

// An answer of response code `code` and nothing else.
inline Sim::Reply refusal(quint16 code)
{
    Sim::Reply reply;
    reply.code = code;
    return reply;
}

inline Access::Options options(bool supportsWirelessImport, bool startPolling)
{
    Access::Options options;
    options.supportsWirelessImport = supportsWirelessImport;
    options.startPolling = startPolling;
    return options;
}

inline SonyCameraMovie movie()
{
    SonyCameraMovie movie;
    movie.id = QStringLiteral("m");
    return movie;
}

inline PropertySpec recordingProperty(quint8 value, quint16 dataType = 0x0002, quint8 isEnabled = 1)
{
    PropertySpec property;
    property.code = SonyCameraSession::propertyRecordingState;
    property.dataType = dataType;
    property.getSet = 0;
    property.isEnabled = isEnabled;
    property.currentValue = dataType == 0x0004 ? ptpsim::u16Value(value) : ptpsim::u8Value(value);
    return property;
}

inline PropertySpec movieControlProperty(quint8 isEnabled)
{
    PropertySpec property;
    property.code = SonyCameraSession::controlMovieRecord;
    property.dataType = 0x0004;
    property.getSet = 1;
    property.isEnabled = isEnabled;
    property.currentValue = ptpsim::u16Value(1);
    return property;
}

// What every session test has: the simulated camera, the configuration, a
// session over in-memory settings, a manual clock and its sleeper, and the
// requests the camera has seen.
class SimulatedCameraTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        session.reset();
        drainEventLoop();
    }

    // A new session with the (changed) configuration.
    void makeSession()
    {
        session.reset();
        drainEventLoop();
        session = std::make_unique<SonyCameraSession>(configuration, settings, clock, sleeper);
    }

    int requestsOf(quint16 operation) const { return int(requestsFor(operation).size()); }

    QList<Sim::Request> requestsFor(quint16 operation) const
    {
        QList<Sim::Request> found;
        for (const Sim::Request& request : camera.requests()) {
            if (request.operation == operation)
                found.append(request);
        }
        return found;
    }

    Sim camera;
    SonySessionConfiguration configuration;
    InMemorySettingsStore settings;
    ManualClock clock;
    ManualSonySleeper sleeper {clock};
    std::unique_ptr<SonyCameraSession> session;
};

// Short deadlines, small packets and datasets, and the movie-operation event
// offered: the fixture of the session core, REC and live view tests.
class SessionTest : public SimulatedCameraTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(camera.listen());
        ptpsim::DeviceInfoSpec info;
        info.events.append(SonyCameraSession::eventMovieOperationResult);
        camera.setDeviceInfo(ptpsim::deviceInfoDataset(info));
        configuration.ptpPort = camera.port();
        configuration.commandTimeout = 2.0;
        configuration.pairingTimeout = 2.0;
        configuration.maximumPacketBytes = 256 * 1024;
        configuration.maximumDatasetBytes = 1024 * 1024;
        makeSession();
    }

    void remakeSession() { makeSession(); }

    void connect(Access::Options options = {})
    {
        runTask(Access::connect(*session, camera, options), shortWait);
        ASSERT_EQ(session->phase(), Phase::connected);
    }

    // Lets the sleeping poll run one cycle and waits for its property read.
    void pollOnce()
    {
        ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1; }, shortWait));
        const int before = requestsOf(Sim::sonyAllPropertyInfo);
        sleeper.advance(configuration.pollInterval);
        ASSERT_TRUE(spinUntil([&] { return requestsOf(Sim::sonyAllPropertyInfo) == before + 1; }, shortWait));
        // The answer is applied once the poll sleeps again or has ended.
        ASSERT_TRUE(spinUntil([&] { return sleeper.pendingSleeps() == 1 || !session->isPolling(); }, shortWait));
    }
};

} // namespace kavro::sonytest
