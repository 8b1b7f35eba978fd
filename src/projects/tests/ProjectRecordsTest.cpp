/*
 * Checks how project records pass through the JSON index: decodeProjectIndex turns a top-level
 * array into a list of KavroProject, encodeProjectIndex turns that list back into bytes, and the
 * tests compare those bytes exactly. They also pin down that one bad element rejects the whole
 * index, that loading sorts newest first, and that saving refuses non-finite numbers. The last
 * tests cover how recordExport, editPreferences and the equality operators treat a record.
 */
#include "projects/KavroProject.h"
#include "projects/ReviewClip.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavro {
namespace {

// One project with every field present, as the index holds it.
const QByteArray kFullProject = R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"Launch","scriptSnapshot":"Hello\nworld","createdAt":10.5,"updatedAt":20,"stage":"exported","originalFileName":"original.mp4","originalSHA256":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","activeRecordingCaptureID":"0E984725-C51C-4BF4-9960-E1C80E27ABA0","originalCaptureID":"1E984725-C51C-4BF4-9960-E1C80E27ABA0","clips":[{"id":1,"start":0.5,"end":2.25,"transcript":"Hello","keep":true,"reason":"Removed source interval","originalStart":0.25,"flag":"Transcript timing is uncertain here. Check the original audio.","words":[{"word":"Hello","start":0.5,"end":1,"confidence":0.75}]}],"duration":12.5,"reviewFlags":["Noisy"],"reviewSourceWords":[{"word":"Hello","start":0.5,"end":1}],"thresholdDB":-34,"minimumSilence":0.4,"minimumClip":0.2,"clipPadding":0.06,"automaticSilence":true,"pausePacing":"natural","automaticThresholdDB":-41,"recordingOrientation":"portrait","exportedFileNames":["Launch.mp4"]})";

// Holds only the nine keys a project needs; every other field is absent and must stay absent when
// encoded again.
const QByteArray kMinimalProject = R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","title":"T","scriptSnapshot":"S","createdAt":0,"updatedAt":0,"stage":"setup","thresholdDB":-34,"minimumSilence":0.4,"exportedFileNames":[]})";

// Wraps already encoded projects in a JSON array joined by commas with no spaces, the same layout
// the encoder must reproduce byte for byte.
QByteArray index(const QList<QByteArray>& projects)
{
    return "[" + projects.join(',') + "]";
}

TEST(ProjectRecordsTest, FullProjectRoundTripsToTheSameBytes)
{
    const QList<KavroProject> projects = decodeProjectIndex(index({kFullProject}));
    ASSERT_EQ(projects.size(), 1);
    const KavroProject& p = projects.front();
    EXPECT_EQ(p.id, QUuid::fromString(QStringLiteral("6f9619ff-8b86-d011-b42d-00c04fc964ff")));
    EXPECT_EQ(p.stage, KavroProject::Stage::exported);
    // createdAt in the file counts seconds from the reference date, so 10.5 decodes to ten and a
    // half seconds after it.
    EXPECT_EQ(p.createdAt, Date::fromTimeIntervalSinceReferenceDate(10.5));
    ASSERT_TRUE(p.clips);
    EXPECT_EQ(p.clips->front().words->front().confidence, 0.75);
    EXPECT_EQ(p.recordingOrientation, KavroRecordingOrientation::portrait);
    EXPECT_EQ(p.automaticThresholdDB, -41);
    // Re-encoding must give back the exact input bytes, so key order, number formatting and the
    // escaped newline in the script all have to survive the round trip.
    EXPECT_EQ(encodeProjectIndex(projects), index({kFullProject}));
}

TEST(ProjectRecordsTest, MinimalProjectKeepsItsNineKeysAndDropsUnknownOnes)
{
    QByteArray withUnknown = kMinimalProject;
    // Drops the closing brace so extra keys can be appended before the brace is put back.
    withUnknown.chop(1);
    withUnknown += R"(,"futureField":{"x":1},"originalFileName":null})";
    const QList<KavroProject> projects = decodeProjectIndex(index({withUnknown}));
    ASSERT_EQ(projects.size(), 1);
    // A null value reads as absent, the same as a missing key.
    EXPECT_FALSE(projects.front().originalFileName);
    EXPECT_FALSE(projects.front().pausePacing);
    // A createdAt of 0 is the reference date itself, which lies 978307200 seconds after the Unix
    // epoch.
    EXPECT_EQ(projects.front().createdAt.timeIntervalSince1970(), 978307200.0);
    // The unknown key and the null are both gone: absent optionals are written as nothing, not as
    // null.
    EXPECT_EQ(encodeProjectIndex(projects), index({kMinimalProject}));
}

TEST(ProjectRecordsTest, OneBadElementMakesTheWholeIndexUnreadable)
{
    const char* required[] = {"id", "title", "scriptSnapshot", "createdAt", "updatedAt",
                              "stage", "thresholdDB", "minimumSilence", "exportedFileNames"};
    const nlohmann::json good = nlohmann::json::parse(kMinimalProject.toStdString());
    // Removes each required key in turn from a record placed after a fully valid one; the whole
    // decode must still throw.
    for (const char* key : required) {
        SCOPED_TRACE(key);
        nlohmann::json bad = good;
        bad.erase(key);
        const QByteArray file = index({kFullProject, QByteArray::fromStdString(bad.dump())});
        EXPECT_THROW(decodeProjectIndex(file), DecodingError);
    }
    struct Case {
        const char* name;
        const char* key;
        nlohmann::json value;
    };
    const Case wrong[] = {
        {"stage in other letter case", "stage", "Editing"},
        {"unknown stage", "stage", "archived"},
        {"fractional threshold", "thresholdDB", 1.5},
        {"lower-case text id is fine but not a number", "id", 5},
        {"unknown pacing", "pausePacing", "slow"},
        {"unknown orientation", "recordingOrientation", "square"},
        {"date as text", "createdAt", "2001-01-01T00:00:00Z"},
    };
    // Each case gives one key a value of the wrong type or outside its set of names, such as a
    // stage in the wrong letter case or a date written as text.
    for (const Case& c : wrong) {
        SCOPED_TRACE(c.name);
        nlohmann::json bad = good;
        bad[c.key] = c.value;
        EXPECT_THROW(decodeProjectIndex(index({kFullProject, QByteArray::fromStdString(bad.dump())})),
                     DecodingError);
    }
    // An empty array is a valid empty index, but a top-level object is no index at all.
    EXPECT_TRUE(decodeProjectIndex("[]").isEmpty());
    EXPECT_THROW(decodeProjectIndex("{}"), DecodingError);
}

TEST(ProjectRecordsTest, LoadOrderIsNewestFirstWithTiesInFileOrder)
{
    const auto project = [](const char* id, double updated) {
        nlohmann::json p = nlohmann::json::parse(kMinimalProject.toStdString());
        p["id"] = id;
        p["updatedAt"] = updated;
        return QByteArray::fromStdString(p.dump());
    };
    // Updated times 5, 5, 9 and 1 must load as 9, then the two 5s in file order, then 1, giving
    // ids ending 3, 1, 2, 4.
    const QList<KavroProject> loaded = decodeProjectIndex(index({
        project("00000000-0000-0000-0000-000000000001", 5),
        project("00000000-0000-0000-0000-000000000002", 5),
        project("00000000-0000-0000-0000-000000000003", 9),
        project("00000000-0000-0000-0000-000000000004", 1),
    }));
    QStringList order;
    for (const KavroProject& p : loaded)
        order.append(p.id.toString(QUuid::WithoutBraces).right(1));
    EXPECT_EQ(order, (QStringList{"3", "1", "2", "4"}));
}

TEST(ProjectRecordsTest, NonFiniteNumberFailsTheWholeSave)
{
    KavroProject p = decodeProjectIndex(index({kMinimalProject})).front();
    // Infinity has no JSON form, so encoding throws Error instead of producing an index.
    p.duration = std::numeric_limits<double>::infinity();
    EXPECT_THROW(encodeProjectIndex({p}), Error);
}

TEST(ProjectRecordsTest, RecordExportAppendsOnlyNewFileNamesAndAlwaysMarksExported)
{
    KavroProject p = decodeProjectIndex(index({kMinimalProject})).front();
    p.stage = KavroProject::Stage::editing;
    // Only the last path component is stored, so the folder never reaches the record.
    p.recordExport(QStringLiteral("/home/u/Videos/KavroVrel/Launch.mp4"));
    EXPECT_EQ(p.exportedFileNames, QStringList{QStringLiteral("Launch.mp4")});
    EXPECT_EQ(p.stage, KavroProject::Stage::exported);
    p.stage = KavroProject::Stage::editing;
    const KavroProject before = p;
    // The same file name from another folder counts as a duplicate and is not appended, yet the
    // stage still becomes exported.
    p.recordExport(QStringLiteral("/elsewhere/Launch.mp4"));
    EXPECT_EQ(p.exportedFileNames, before.exportedFileNames);
    EXPECT_EQ(p.stage, KavroProject::Stage::exported);
    p.stage = before.stage;
    // Apart from the stage, the second export changed nothing, updatedAt included.
    EXPECT_EQ(p, before);
}

TEST(ProjectRecordsTest, EqualityTellsAbsentFromEmpty)
{
    ReviewClip a{1, 0, 1, QStringLiteral("t"), true, QStringLiteral("r"), std::nullopt, std::nullopt, std::nullopt};
    ReviewClip b = a;
    EXPECT_EQ(a, b);
    // An empty string differs from an absent flag, so equality compares presence before content.
    b.flag = QString();
    EXPECT_NE(a, b);
    b = a;
    b.words = QList<PhoneAutoEditWord>{};
    EXPECT_NE(a, b);

    KavroProject p = decodeProjectIndex(index({kMinimalProject})).front();
    KavroProject q = p;
    q.reviewFlags = QStringList{};
    EXPECT_NE(p, q);
    q = p;
    // A thousandth of a second is enough to make projects unequal; dates compare without
    // tolerance.
    q.updatedAt = q.updatedAt + 0.001;
    EXPECT_NE(p, q);
}

TEST(ProjectRecordsTest, EditPreferencesReadBackFromTheProject)
{
    KavroProject p = decodeProjectIndex(index({kFullProject})).front();
    // The full project's stored settings come back unchanged as preferences.
    EXPECT_EQ(p.editPreferences(), (KavroEditPreferences{-34, 0.4, 0.2, 0.06, KavroPausePacing::natural}));
    // each missing clip setting takes its own default
    p.clipPadding.reset();
    p.pausePacing.reset();
    p.automaticSilence = false;
    // Missing padding reads as 0, and with automaticSilence off a missing pacing reads as custom.
    EXPECT_EQ(p.editPreferences(), (KavroEditPreferences{-34, 0.4, 0.2, 0, KavroPausePacing::custom}));
    p.minimumClip.reset();
    // A missing minimum clip then reads as 0.4.
    EXPECT_EQ(p.editPreferences(), (KavroEditPreferences{-34, 0.4, 0.4, 0, KavroPausePacing::custom}));
}

} // namespace
} // namespace kavro
