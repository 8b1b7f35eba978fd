/*
 * Keeps a project's export list and stage, turns its stored pause fields into edit preferences,
 * and converts it to and from JSON. fromJson and toJson use the same keys for the same fields. The
 * project index is decoded as one array and then ordered newest first, and it is encoded in
 * whatever order the list is in.
 */
#include "projects/KavroProject.h"

#include <QtCore/QFileInfo>

#include <algorithm>

namespace kavro {

void KavroProject::recordExport(const QString& url)
{
    // Only the last path component is kept, so "/a/take.mov" and "/b/take.mov" both record
    // "take.mov", and the second export adds nothing to the list.
    const QString name = QFileInfo(url).fileName();
    if (!exportedFileNames.contains(name))
        exportedFileNames.append(name);
    // The stage is set even when the name was already listed, so exporting again keeps the project
    // exported.
    stage = Stage::exported;
}

KavroEditPreferences KavroProject::editPreferences() const
{
    // automaticThresholdDB is not among the fields passed, so it has no part in the preferences
    // returned here.
    return KavroEditPreferences::fromProjectFields(thresholdDB, minimumSilence, minimumClip, clipPadding,
                                                   automaticSilence, pausePacing);
}

KavroProject KavroProject::fromJson(const JsonReader& json)
{
    KavroProject project;
    // Fields the struct holds as plain values are read with `read`, and those declared
    // std::optional are read with `readOptional`, matching the header's declarations.
    project.id = json.read<QUuid>("id");
    project.title = json.read<QString>("title");
    project.scriptSnapshot = json.read<QString>("scriptSnapshot");
    project.createdAt = json.read<Date>("createdAt");
    project.updatedAt = json.read<Date>("updatedAt");
    // The stage is stored by name; rawValueTable in the header pairs each of the four stages with
    // its name.
    project.stage = json.read<Stage>("stage");
    project.originalFileName = json.readOptional<QString>("originalFileName");
    project.originalSHA256 = json.readOptional<QString>("originalSHA256");
    project.activeRecordingCaptureID = json.readOptional<QUuid>("activeRecordingCaptureID");
    project.originalCaptureID = json.readOptional<QUuid>("originalCaptureID");
    project.clips = json.readOptional<QList<ReviewClip>>("clips");
    project.duration = json.readOptional<double>("duration");
    project.reviewFlags = json.readOptional<QStringList>("reviewFlags");
    project.reviewSourceWords = json.readOptional<QList<PhoneAutoEditWord>>("reviewSourceWords");
    project.thresholdDB = json.read<int>("thresholdDB");
    project.minimumSilence = json.read<double>("minimumSilence");
    project.minimumClip = json.readOptional<double>("minimumClip");
    project.clipPadding = json.readOptional<double>("clipPadding");
    project.automaticSilence = json.readOptional<bool>("automaticSilence");
    project.pausePacing = json.readOptional<KavroPausePacing>("pausePacing");
    project.automaticThresholdDB = json.readOptional<int>("automaticThresholdDB");
    project.recordingOrientation = json.readOptional<KavroRecordingOrientation>("recordingOrientation");
    project.exportedFileNames = json.read<QStringList>("exportedFileNames");
    return project;
}

void KavroProject::toJson(JsonWriter& json) const
{
    // The keys and value types mirror fromJson one for one, so a field added to the struct needs
    // both places changed.
    json.write("id", id);
    json.write("title", title);
    json.write("scriptSnapshot", scriptSnapshot);
    json.write("createdAt", createdAt);
    json.write("updatedAt", updatedAt);
    json.write("stage", stage);
    json.write("originalFileName", originalFileName);
    json.write("originalSHA256", originalSHA256);
    json.write("activeRecordingCaptureID", activeRecordingCaptureID);
    json.write("originalCaptureID", originalCaptureID);
    json.write("clips", clips);
    json.write("duration", duration);
    json.write("reviewFlags", reviewFlags);
    json.write("reviewSourceWords", reviewSourceWords);
    json.write("thresholdDB", thresholdDB);
    json.write("minimumSilence", minimumSilence);
    json.write("minimumClip", minimumClip);
    json.write("clipPadding", clipPadding);
    json.write("automaticSilence", automaticSilence);
    json.write("pausePacing", pausePacing);
    json.write("automaticThresholdDB", automaticThresholdDB);
    json.write("recordingOrientation", recordingOrientation);
    json.write("exportedFileNames", exportedFileNames);
}

QList<KavroProject> decodeProjectIndex(const QByteArray& data)
{
    QList<KavroProject> projects = JsonReader::decode<QList<KavroProject>>(data);
    // stable_sort with `>` puts the newest first and keeps ties in file order: A(5), B(9), C(5)
    // becomes B, A, C.
    std::stable_sort(projects.begin(), projects.end(),
                     [](const KavroProject& a, const KavroProject& b) { return a.updatedAt > b.updatedAt; });
    return projects;
}

QByteArray encodeProjectIndex(const QList<KavroProject>& projects)
{
    // No sorting happens here; the list is written in its current order, and decoding it again may
    // reorder it.
    return JsonWriter::encode(projects);
}

} // namespace kavro
