#pragma once

#include "base/Json.h"

#include <array>

namespace kavro {

// Where the session's connection stands. The raw value is the case name
// (rawValue / fromRawValue of base/Json.h).
enum class SonyConnectionPhase {
    disconnected,           // no connection (initial state, and after a disconnect)
    discovering,            // a network search for cameras runs
    connecting,             // a connection or handshake is in progress
    awaitingCameraApproval, // the camera must approve this computer on its pairing screen
    connected,              // the handshake finished; commands may be sent
    failed,                 // the last attempt failed; a new one is needed
};

constexpr auto rawValueTable(SonyConnectionPhase)
{
    return std::to_array<RawValue<SonyConnectionPhase>>({
        {SonyConnectionPhase::disconnected, "disconnected"},
        {SonyConnectionPhase::discovering, "discovering"},
        {SonyConnectionPhase::connecting, "connecting"},
        {SonyConnectionPhase::awaitingCameraApproval, "awaitingCameraApproval"},
        {SonyConnectionPhase::connected, "connected"},
        {SonyConnectionPhase::failed, "failed"},
    });
}

// The camera's movie recording state as last read (property 0xD21D). The raw
// value is the case name.
enum class SonyMovieRecordingState {
    unknown,
    notRecording,
    recording,
    failed,
    waiting,
};

constexpr auto rawValueTable(SonyMovieRecordingState)
{
    return std::to_array<RawValue<SonyMovieRecordingState>>({
        {SonyMovieRecordingState::unknown, "unknown"},
        {SonyMovieRecordingState::notRecording, "notRecording"},
        {SonyMovieRecordingState::recording, "recording"},
        {SonyMovieRecordingState::failed, "failed"},
        {SonyMovieRecordingState::waiting, "waiting"},
    });
}

} // namespace kavro
