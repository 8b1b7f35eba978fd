/*
 * Checks savedTranscript, which looks for a transcript of a source first in the project's own
 * cache folder and then in the cache folders of sibling projects given as candidates, and which
 * throws for sources, cache folders and durations it refuses. Store builds a temporary root named
 * Projects with two UUID-named projects and saves one-word transcripts whose word names the folder
 * they sit in. lookUp turns each call into an Outcome holding either the first word found or the
 * failure kind thrown. The table test applies one change per case to a fresh Store, and a second
 * test watches file reads to show each folder is read once.
 */
#include "transcription/KavroRecordingTranscriber.h"

#include "base/Files.h"
#include "base/UuidText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kavro::KavroRecordingTranscriber {
namespace {

// The duration passed to every lookup unless a case changes it; transcripts saved for another
// duration are not used.
constexpr double duration = 12.5;

QString newUuid()
{
    return uuidUpperString(QUuid::createUuid());
}

// A project store root with two projects named by UUIDs, project A holding the
// original, and a second root elsewhere.
struct Store {
    QTemporaryDir dir;
    // Both project folders are named by upper-case UUIDs under one root, and the original lives
    // only in project A.
    QString root = dir.filePath("Projects");
    QString projectA = root + u'/' + newUuid();
    QString projectB = root + u'/' + newUuid();
    QString source = projectA + "/original.mov";
    QString ownCache = projectA + "/Transcription";
    QString otherCache = projectB + "/Transcription";
    Identity id;

    Store()
    {
        EXPECT_TRUE(QDir().mkpath(ownCache));
        EXPECT_TRUE(QDir().mkpath(otherCache));
        // The identity is taken from the file just written, so every transcript saved below
        // matches the original.
        writeFileAtomically(source, "the original's bytes");
        id = identity(source);
    }

    // A transcript whose one word names where it was saved.
    void save(const QString& folder, const QString& word, double savedDuration = duration) const
    {
        // Saves one word from 1 s to 2 s with confidence 0.9, recorded for savedDuration, so a
        // lookup can tell by the word which folder answered.
        EXPECT_TRUE(QDir().mkpath(folder));
        saveCache({cacheVersion, id, savedDuration, QLatin1String(compatibilityProvider), {{word, 1, 2, 0.9}}}, folder);
    }
};

struct Outcome {
    std::optional<QString> word;            // the first word found, or nothing found
    std::optional<Failure::Kind> failure;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Returns an empty Outcome when nothing is found, the first word when a transcript is found, and
// only the failure kind when savedTranscript throws a Failure; other exceptions pass through.
Outcome lookUp(const QString& source, const QString& cache, double length, const QStringList& candidates,
               const std::optional<QString>& expected)
{
    try {
        const auto words = savedTranscript(source, cache, length, candidates, expected);
        if (!words)
            return {};
        return {words->value(0).word, std::nullopt};
    } catch (const Failure& failure) {
        return {std::nullopt, failure.kind()};
    }
}

TEST(SavedTranscript, SearchesItsOwnFolderThenValidCandidates)
{
    using Kind = Failure::Kind;
    // arrange may rewrite the source, cache folder, candidates, expected digest or duration, which
    // the loop first sets from the Store's defaults.
    struct Case {
        const char* name;
        std::function<void(Store&, QString& source, QString& cache, QStringList& candidates,
                           std::optional<QString>& expected, double& length)>
            arrange;
        Outcome outcome;
    };
    // Cases with an empty Outcome find nothing and throw nothing; cases with a kind throw before
    // anything is found.
    const Case cases[] = {
        {"own folder first",
         [](Store& s, auto&, auto&, QStringList& c, auto&, auto&) {
             s.save(s.ownCache, "own");
             s.save(s.otherCache, "other");
             c = {s.otherCache};
         },
         {"own", {}}},
        {"a sibling project",
         [](Store& s, auto&, auto&, QStringList& c, auto&, auto&) {
             s.save(s.otherCache, "other");
             c = {s.otherCache};
         },
         {"other", {}}},
        {"a project folder not named by a UUID searches only its own",
         [](Store& s, QString& source, QString& cache, QStringList& c, auto&, auto&) {
             // The source's project folder is not named by a UUID, so candidates are not searched
             // and nothing is found although project B holds a match.
             const QString project = s.root + "/My Project";
             QDir().mkpath(project + "/Transcription");
             QFile::copy(s.source, project + "/original.mov");
             source = project + "/original.mov";
             cache = project + "/Transcription";
             s.save(s.otherCache, "other");
             c = {s.otherCache};
         },
         {}},
        {"a candidate through a link into the same root",
         [](Store& s, auto&, auto&, QStringList& c, auto&, auto&) {
             s.save(s.otherCache, "other");
             // The link leads into project B under the same root, so the candidate reached through
             // it is accepted.
             QFile::link(s.projectB, s.dir.filePath("shortcut"));
             c = {s.dir.filePath("shortcut/Transcription")};
         },
         {"other", {}}},
        {"a candidate in another root",
         [](Store& s, auto&, auto&, QStringList& c, auto&, auto&) {
             // A UUID-named project under a different root is not searched.
             const QString elsewhere = s.dir.filePath("Other/") + newUuid() + "/Transcription";
             s.save(elsewhere, "elsewhere");
             c = {elsewhere};
         },
         {}},
        {"a candidate whose folder is not named by a UUID",
         [](Store& s, auto&, auto&, QStringList& c, auto&, auto&) {
             s.save(s.root + "/Plain/Transcription", "plain");
             c = {s.root + "/Plain/Transcription"};
         },
         {}},
        {"a candidate named in lower case, and a relative one",
         [](Store& s, auto&, auto&, QStringList& c, auto&, auto&) {
             // A lower-case folder name and a relative path are both refused; project B's proper
             // cache holds a match but is not listed, so nothing is found.
             s.save(s.projectB + "/transcription", "lower");
             c = {s.projectB + "/transcription", "Projects/" + QDir(s.projectB).dirName() + "/Transcription"};
             s.save(s.otherCache, "other");
         },
         {}},
        {"a cache file that is a link elsewhere",
         [](Store& s, auto&, auto&, auto&, auto&, auto&) {
             s.save(s.dir.filePath("loose"), "linked");
             // The own cache file is a link to a valid transcript elsewhere and is not used.
             QFile::link(cacheURL(s.dir.filePath("loose"), s.id.sha256), cacheURL(s.ownCache, s.id.sha256));
         },
         {}},
        {"a transcript 0.021 s off the duration",
         [](Store& s, auto&, auto&, auto&, auto&, auto&) { s.save(s.ownCache, "own", duration + 0.021); },
         {}},
        {"nothing anywhere", [](Store&, auto&, auto&, auto&, auto&, auto&) {}, {}},
        {"the expected digest",
         [](Store& s, auto&, auto&, auto&, std::optional<QString>& e, auto&) {
             s.save(s.ownCache, "own");
             e = s.id.sha256;
         },
         {"own", {}}},
        {"an empty expected digest",
         [](Store& s, auto&, auto&, auto&, std::optional<QString>& e, auto&) {
             // An empty expected digest is taken as a changed source and throws, though the own
             // folder holds a match.
             s.save(s.ownCache, "own");
             e = QString();
         },
         {{}, Kind::sourceChanged}},
        {"the cache folder in lower case",
         [](Store& s, auto&, QString& cache, auto&, auto&, auto&) {
             // Only the cache folder spelled "Transcription" inside the source's project is
             // accepted.
             cache = s.projectA + "/transcription";
             QDir().mkpath(cache);
         },
         {{}, Kind::invalidSource}},
        {"a cache folder of another project",
         [](Store& s, auto&, QString& cache, auto&, auto&, auto&) { cache = s.otherCache; },
         {{}, Kind::invalidSource}},
        {"a project folder that a link moves out of its root",
         [](Store& s, QString& source, QString& cache, auto&, auto&, auto&) {
             const QString name = newUuid();
             QDir().mkpath(s.dir.filePath("Aliases"));
             // Project A reached through a link outside the root is refused even though it is the
             // same folder.
             QFile::link(s.projectA, s.dir.filePath("Aliases/") + name);
             source = s.dir.filePath("Aliases/") + name + "/original.mov";
             cache = s.dir.filePath("Aliases/") + name + "/Transcription";
         },
         {{}, Kind::invalidSource}},
        {"a duration that is not a number",
         [](Store&, auto&, auto&, auto&, auto&, double& length) { length = std::numeric_limits<double>::quiet_NaN(); },
         {{}, Kind::invalidSource}},
        {"a relative source",
         [](Store&, QString& source, auto&, auto&, auto&, auto&) { source = "original.mov"; },
         {{}, Kind::invalidSource}},
    };
    // Each case gets a fresh Store so saved files and links never carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        QString source = store.source;
        QString cache = store.ownCache;
        QStringList candidates;
        std::optional<QString> expected;
        double length = duration;
        c.arrange(store, source, cache, candidates, expected, length);
        const Outcome outcome = lookUp(source, cache, length, candidates, expected);
        EXPECT_EQ(outcome.word, c.outcome.word);
        EXPECT_EQ(outcome.failure, c.outcome.failure);
    }
}

TEST(SavedTranscript, ReadsEachFolderOnceWhateverTheCandidatesRepeat)
{
    Store store;
    // Transcripts for another duration in the first two folders: read, not used.
    store.save(store.ownCache, "own", duration + 1);
    store.save(store.otherCache, "other", duration + 1);
    // Only this third folder holds a transcript for the lookup's duration, so the search must
    // reach it.
    const QString third = store.root + u'/' + newUuid() + "/Transcription";
    store.save(third, "third");
    // A link to project B, so "again/Transcription" names the same folder as otherCache.
    QFile::link(store.projectB, store.dir.filePath("again"));
    QStringList reads;
    // Records the folder of each transcript read; the source's own read is left out by its folder
    // name.
    FileSystemFaults watch([&](FileOperation operation, const QString& path) {
        // The source movie's identity digest is read too; only transcript reads count here.
        if (operation == FileOperation::read && QFileInfo(path).dir().dirName() == "Transcription")
            reads.append(QFileInfo(path).dir().path());
        return 0;
    });
    // The candidates repeat otherCache with and without a trailing slash and through the link, and
    // list ownCache again.
    const auto words = savedTranscript(store.source, store.ownCache, duration,
                                       {store.otherCache, store.ownCache, store.dir.filePath("again/Transcription"),
                                        store.otherCache + "/", third},
                                       std::nullopt);
    ASSERT_TRUE(words);
    EXPECT_EQ(words->value(0).word, "third");
    // The own folder first, then each distinct folder once in candidate order.
    EXPECT_EQ(reads, QStringList({store.ownCache, store.otherCache, third}));
}

} // namespace
} // namespace kavro::KavroRecordingTranscriber
