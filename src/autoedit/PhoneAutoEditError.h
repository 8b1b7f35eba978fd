#pragma once

#include "base/Error.h"

#include <QtCore/QString>

namespace kavro {

// Why an auto-edit run stopped. Each kind has one fixed sentence, shown to
// the user unchanged. Of these the run's caller only ever receives noAnalysis,
// noClips, invalidSettings, emptyScript and scriptTooLong: the wording
// judgement absorbs invalidVerdicts and requestTooLarge into notices, and
// speechDenied, speechUnavailable and tooManyClips are kept only because the
// engine shared with the companion applications names them.
class PhoneAutoEditError : public Error {
public:
    enum class Kind {
        noAnalysis,
        speechDenied,
        speechUnavailable,
        noClips,
        invalidSettings,
        invalidVerdicts,
        emptyScript,
        scriptTooLong,
        tooManyClips,
        requestTooLarge,
    };

    explicit PhoneAutoEditError(Kind kind);

    Kind kind() const noexcept { return m_kind; }
    static QString text(Kind kind);

    friend bool operator==(const PhoneAutoEditError& a, const PhoneAutoEditError& b) { return a.m_kind == b.m_kind; }

private:
    Kind m_kind;
};

} // namespace kavro
