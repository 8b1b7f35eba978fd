#pragma once

#include "sony/SonyCameraError.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>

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

inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

} // namespace kavro
