/*
 * Gives every PhoneAutoEditError kind one fixed sentence for the user. The constructor hands that
 * sentence to the Error base as its message and keeps the kind, so callers can branch on kind()
 * while the text shown for a given kind stays the same.
 */
#include "autoedit/PhoneAutoEditError.h"

namespace kavro {

QString PhoneAutoEditError::text(Kind kind)
{
    switch (kind) {
    case Kind::noAnalysis:
        return QStringLiteral("Open the take first.");
    case Kind::speechDenied:
        return QStringLiteral("Allow Speech Recognition for Kavro Vrel in Settings to use Auto edit.");
    case Kind::speechUnavailable:
        return QStringLiteral("Speech recognition is not available on this device right now.");
    case Kind::noClips:
        return QStringLiteral("No speech sections were selected. Your original remains available for review. "
                              "Check the transcript and script passages before trying again.");
    case Kind::invalidSettings:
        return QStringLiteral("The silence settings are outside their supported ranges.");
    case Kind::invalidVerdicts:
        return QStringLiteral("The editing service returned incomplete or invalid take decisions. "
                              "Your existing review is retained; try again.");
    case Kind::emptyScript:
        return QStringLiteral("This project needs its exact reference script before bad-take analysis.");
    case Kind::scriptTooLong:
        return QStringLiteral("The reference script exceeds the editing service's 40,000-character limit. "
                              "Silence-only review is still available.");
    case Kind::tooManyClips:
        return QStringLiteral("These settings produce more than the editing service's 400 sections. "
                              "Increase minimum silence or review silence cuts manually.");
    // batchEnd raises this kind when one wording question alone encodes to more than
    // maximumRequestBytes; judgeWording catches it and turns it into the judgement flag instead.
    case Kind::requestTooLarge:
        return QStringLiteral("The script and transcripts exceed the editing service's request size. "
                              "Your existing review is retained; silence-only review is still available.");
    }
    // Reached only for a value outside the listed enumerators, which then gets an empty message.
    return {};
}

// The message comes from the static text(), so it needs no member and can be built before m_kind
// is set.
PhoneAutoEditError::PhoneAutoEditError(Kind kind)
    : Error(text(kind))
    , m_kind(kind)
{
}

} // namespace kavro
