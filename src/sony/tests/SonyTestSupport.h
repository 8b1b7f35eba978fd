#pragma once

#include "sony/SonyCameraError.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>

#include <string>

namespace kavro {

inline std::string kindName(SonyCameraError::Kind kind)
{
    return SonyCameraError(kind).message().toStdString() + " (" + std::to_string(int(kind)) + ")";
}

// Runs `call` and checks that it throws the SonyCameraError of `expected`.
template <typename Call>
::testing::AssertionResult throwsKind(Call&& call, SonyCameraError::Kind expected)
{
    try {
        call();
    } catch (const SonyCameraError& error) {
        if (error.kind() == expected)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw kind " << int(error.kind()) << ", expected " << int(expected);
    } catch (const std::exception& error) {
        return ::testing::AssertionFailure() << "threw another exception: " << error.what();
    }
    return ::testing::AssertionFailure() << "did not throw, expected kind " << int(expected);
}

// A closed connection's coroutines resume, and its channels are deleted, on
// later turns of the event loop: the application's loop keeps turning, a test
// ends before that. Tests that close connections let those turns run, so
// whatever is still alive afterwards is a real leak.
inline void drainEventLoop()
{
    for (int turn = 0; turn < 4; ++turn) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace kavro
