#pragma once

#include "recording/KavroCapturePresentationPolicy.h"

#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <optional>

namespace kavro {

// The texts of the original-collection progress panel that depend only on
// numbers: the checklist marks, the whole percentage, byte counts and the
// remaining-time line. Pure functions, so the panel's wording is pinned by
// tables rather than by screenshots.
struct KavroCollectionProgressText {
    KavroCollectionProgressText() = delete;

    using Stage = KavroCapturePresentationPolicy::CollectionStage;

    enum class StepState { complete, inProgress, pending };

    // A stage before the current one is complete, the current one in
    // progress, everything else (also every stage without a current one)
    // pending.
    static StepState stepState(Stage stage, std::optional<Stage> current);
    // "Complete", "In progress" or "Pending".
    static QString accessibilityValue(StepState state);

    // The fraction times 100, rounded down: 0.999 is 99, 1.0 is 100. Only for
    // a fraction in 0…1, which is all the panel ever shows.
    static qint64 wholePercent(double fraction);
    // "37%".
    static QString percentText(double fraction);
    // "37 percent", the progress bar's spoken value.
    static QString percentAccessibilityValue(double fraction);

    // A byte count in decimal units (thousands, as file sizes are counted),
    // one decimal: "999 bytes", "1.5 MB".
    static QString byteCount(qint64 bytes, const QLocale& locale = QLocale());
    // "<received> of <total>".
    static QString byteRow(qint64 received, qint64 total, const QLocale& locale = QLocale());

    // "About N seconds remaining for transfer" below a minute (N rounded up,
    // at least 1), "About N minutes remaining for transfer" from a minute on
    // (minutes rounded up); nothing for an absent, non-finite, zero or
    // negative time. A time whose count would not fit 64 bits reads as the
    // largest count.
    static std::optional<QString> remainingLine(std::optional<double> seconds);
};

} // namespace kavro
