#pragma once

#include "base/Date.h"
#include "base/Json.h"
#include "model/KavroEditPreferences.h"
#include "model/KavroPausePacing.h"
#include "model/KavroRecordingOrientation.h"
#include "model/PhoneAutoEditWord.h"
#include "projects/ReviewClip.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

#include <array>
#include <optional>

namespace kavro {

// One scripted video: its script, the state of its recording, the identity of
// its adopted original, the review of that original, its pause settings and
// the movies exported from it. Changed only through the project store.
struct KavroProject {
    enum class Stage { setup, recording, editing, exported };

    QUuid id;
    QString title;
    QString scriptSnapshot;
    Date createdAt;
    Date updatedAt;
    Stage stage = Stage::setup;
    std::optional<QString> originalFileName;
    std::optional<QString> originalSHA256;
    std::optional<QUuid> activeRecordingCaptureID;
    std::optional<QUuid> originalCaptureID;
    std::optional<QList<ReviewClip>> clips;
    std::optional<double> duration;
    std::optional<QStringList> reviewFlags;
    std::optional<QList<PhoneAutoEditWord>> reviewSourceWords;
    int thresholdDB = 0;
    double minimumSilence = 0;
    std::optional<double> minimumClip;
    std::optional<double> clipPadding;
    std::optional<bool> automaticSilence;
    std::optional<KavroPausePacing> pausePacing;
    std::optional<int> automaticThresholdDB;
    std::optional<KavroRecordingOrientation> recordingOrientation;
    QStringList exportedFileNames;

    // Records a movie exported to `url` (a file path): its last path component
    // joins `exportedFileNames` unless already listed, and the stage becomes
    // `exported` in every case.
    void recordExport(const QString& url);

    // The pause settings this project stores, as the auto edit reads them.
    KavroEditPreferences editPreferences() const;

    static KavroProject fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const KavroProject&, const KavroProject&) = default;
};

constexpr auto rawValueTable(KavroProject::Stage)
{
    using Stage = KavroProject::Stage;
    return std::to_array<RawValue<Stage>>({
        {Stage::setup, "setup"},
        {Stage::recording, "recording"},
        {Stage::editing, "editing"},
        {Stage::exported, "exported"},
    });
}

// The index "projects.json": a JSON array of projects, decoded as a whole (one
// bad element makes the whole index unreadable) and sorted by `updatedAt`,
// newest first, ties in file order.
QList<KavroProject> decodeProjectIndex(const QByteArray& json);
// Compact JSON of the list in its current order. Throws when a value cannot be
// represented (a non-finite number).
QByteArray encodeProjectIndex(const QList<KavroProject>& projects);

} // namespace kavro
