#pragma once

#include "model/PhoneAutoEditWord.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// One proposed section of the source, as the take planner emits it. The
// editor turns it into a review clip (starting at `trimmedStart` when there is
// one, with `start` kept as the original start); it has no JSON form of its own.
struct PhoneAutoEditClip {
    qint64 id = 0;                       // unique within one result; sections are numbered 1, 2, 3… in time order
    double start = 0;                    // source seconds, before any trimming of the start
    double end = 0;
    QString transcript;                  // the section's words joined with single spaces
    QList<PhoneAutoEditWord> words;      // the source words that overlap the section
    QString verdict;                     // "keep" or "delete"
    double score = 0;                    // support for a kept section, 0…1; 0 for a deleted one
    QString why;                         // the sentence explaining the verdict
    std::optional<QString> flag;         // a request to check the section
    std::optional<double> trimmedStart;  // the start after its leading part was trimmed

    // Field by field; NaN times never compare equal.
    friend bool operator==(const PhoneAutoEditClip&, const PhoneAutoEditClip&) = default;
};

} // namespace kavro
