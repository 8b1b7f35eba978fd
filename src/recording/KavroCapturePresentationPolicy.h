#pragma once

#include "recording/KavroRecordingActionState.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// The fixed rules that turn a take's state into what the recording screens
// show: the title of the record control or status line, the symbol name, the
// explanatory sentence of a collecting state and the step of the collection
// checklist in progress. Pure functions, so a state reads the same on every
// screen. Texts of states still under way end in "…" (one character).
struct KavroCapturePresentationPolicy {
    KavroCapturePresentationPolicy() = delete;

    // The four steps of an original's collection, in checklist order; a step
    // is earlier than another when its raw value is lower.
    enum class CollectionStage { camera = 0, transfer = 1, verify = 2, save = 3 };

    static const QList<CollectionStage>& allCollectionStages();
    // The stage of raw value 0…3; nothing for any other integer.
    static std::optional<CollectionStage> collectionStageFromRawValue(int rawValue);
    static QString title(CollectionStage stage);

    static QString title(KavroRecordingActionState state);
    // A name of the application's symbol set.
    static QString icon(KavroRecordingActionState state);
    // Present exactly for the collecting states.
    static std::optional<QString> detail(KavroRecordingActionState state);
    // The checklist step in progress; present exactly for the collecting states.
    static std::optional<CollectionStage> collectionStage(KavroRecordingActionState state);
};

} // namespace kavro
