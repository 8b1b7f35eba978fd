#pragma once

#include "autoedit/PhoneAutoEditClip.h"
#include "autoedit/PhoneSilenceParams.h"
#include "model/PhoneAutoEditWord.h"

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <optional>

namespace kavro {

// The outcome of one auto-edit run, handed to the editor; it lives only in
// memory and has no JSON form.
struct PhoneAutoEditResult {
    qint64 thresholdDBFS = 0;            // the level threshold that was used minus 60, rounded
    double thresholdConfidence = 0;      // 0…1; 1 for a threshold the user chose
    PhoneSilenceParams params;           // the settings that produced the sections
    QList<PhoneAutoEditClip> clips;      // every section in time order, kept and deleted
    QStringList flags;                   // notices for the whole result, in the order raised
    std::optional<QList<PhoneAutoEditWord>> sourceWords; // absent when no edit was produced

    friend bool operator==(const PhoneAutoEditResult&, const PhoneAutoEditResult&) = default;
};

} // namespace kavro
