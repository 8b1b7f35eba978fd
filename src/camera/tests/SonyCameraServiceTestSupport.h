#pragma once

// The Sony camera of the camera service tests: the service's own Sony
// session connected over loopback to PtpIpCameraSimulator, whose card the
// test scripts (movies listed on slot 1, their bytes served to the import).
//
//   ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper)); // before the service is built
//   ...
//   putMovies(camera, {{10, 1'000'000, 1, '\x31'}}, ptpsim::ContentBytes::of(bytes));
//   connectSonySimulator(*service, camera);

#include "camera/tests/CameraServiceTestSupport.h"

#include "sony/tests/SonyCardTestSupport.h"
#include "sony/tests/SonySessionTestSupport.h"
#include "testing/PtpIpCameraSimulator.h"
#include "testing/SonyCameraSessionTestAccess.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>

namespace kavro::cameratest {

// Listens on loopback and points the service's Sony configuration at the
// simulator; the session's 25 ms and 150 ms pauses pass at once on the
// manual clock. False when the simulator cannot listen.
inline bool aimSonyAtSimulator(PtpIpCameraSimulator& camera, SonySessionConfiguration& configuration,
                               ManualSonySleeper& sleeper)
{
    if (!camera.listen())
        return false;
    configuration.ptpPort = camera.port();
    configuration.commandTimeout = 20.0;
    configuration.pairingTimeout = 10.0;
    configuration.stateConfirmationTimeout = 2.0;
    sleeper.setAutoAdvance(true, 0.5);
    return true;
}

// Connects the service's session to the simulator, without the state poll.
inline void connectSonySimulator(KavroCameraService& service, PtpIpCameraSimulator& camera)
{
    SonyCameraSessionTestAccess::Options options;
    options.startPolling = false;
    runTask(SonyCameraSessionTestAccess::connect(service.sony(), camera, options), std::chrono::seconds(20));
    ASSERT_EQ(service.sony().phase(), SonyConnectionPhase::connected);
}

// One movie of a scripted card: its content and file numbers, its recording
// time (newer is greater) and the byte its material identity is made of.
struct CardMovie {
    quint32 contentID = 0;
    quint64 created = 0;
    quint16 fileID = 0;
    char umid = '\x21';
};

// Puts `movies` on slot 1 as the card's latest batch, listed at `dataTime`
// (change it whenever the card changes), each movie serving `bytes`.
inline void putMovies(PtpIpCameraSimulator& camera, const QList<CardMovie>& movies, const ptpsim::ContentBytes& bytes,
                      quint64 dataTime = 0x0102030405060708ULL)
{
    ptpsim::ContentListSpec list;
    list.slot = 1;
    list.dataTime = dataTime;
    for (const CardMovie& movie : movies) {
        list.contents.append(cardtest::movieContent(
            movie.contentID, movie.created, {cardtest::movieFile(movie.fileID, bytes.size(), movie.umid)}));
        camera.setContentBytes(1, movie.contentID, movie.fileID, bytes);
    }
    cardtest::putCard(camera, list);
}

// A short playable movie with picture and sound, made once per run.
inline const QByteArray& playableMovie()
{
    static const QByteArray bytes = [] {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("C0002.MP4"));
        kavro::testing::SyntheticMovie movie;
        movie.duration = 0.5;
        kavro::testing::writeSyntheticMovie(path, movie);
        return readSmallFile(path, 16 << 20);
    }();
    return bytes;
}

// Three movies of 1,000, 100 and 10 bytes recorded second, first and last.
inline ptpsim::ContentListSpec threeSonyMovies()
{
    ptpsim::ContentListSpec list;
    list.slot = 1;
    list.dataTime = 0x0102030405060708ULL;
    list.contents = {cardtest::movieContent(10, 1'000'000, {cardtest::movieFile(1, 10, '\x31')}),
                     cardtest::movieContent(20, 3'000'000, {cardtest::movieFile(2, 100, '\x32')}),
                     cardtest::movieContent(30, 2'000'000, {cardtest::movieFile(3, 1'000, '\x33')})};
    return list;
}

// A take of the Sony camera: the service's session connected to the
// simulator, a signed-in account, the Sony source. The pauses between the
// card listings after a stop (0.75 s) wait for the test (passPauses).
class SonyTakeTest : public SignedInTakeTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(aimSonyAtSimulator(camera, sonyConfiguration, sleeper));
        SignedInTakeTest::SetUp();
        Access::setSource(*service, Source::sony);
        connectSonySimulator(*service, camera);
    }

    // REC through the service: the card's movies now are the baseline, and
    // the camera records.
    void record()
    {
        const auto rec = launch(service->startRecording(project, capture));
        ASSERT_TRUE(spinUntil([&] { return rec->done; }));
        ASSERT_EQ(rec->sentence(), std::nullopt);
        ASSERT_EQ(service->sony().recordingState(), SonyMovieRecordingState::recording);
    }

    // The take held as a restart finds it: pending.json on disk and loaded,
    // stopped or uncertain.
    Pending holdTake(QList<QString> baseline, bool stopped)
    {
        Pending record = pendingRecord(capture, project, stopped);
        record.source = Source::sony;
        record.baseline = std::move(baseline);
        createFolder(folder());
        writeRecordFile(pendingPath(kAccount), JsonWriter::encode(record));
        Access::setPending(*service, record);
        Access::setPhase(*service, stopped ? Phase::awaitingCollection : Phase::uncertain);
        return record;
    }

    // The keys of the card's movies, newest first, as the session lists them.
    QList<QString> cardKeys()
    {
        QList<QString> keys;
        for (const SonyCameraMovie& movie : runTask(service->sony().refreshMovies(1), std::chrono::seconds(20)))
            keys.append(movie.objectKey());
        return keys;
    }

    // threeSonyMovies() and `added` movies recorded after them (the last one
    // added is the newest), listed at a new listing time.
    static ptpsim::ContentListSpec cardWithNew(int added)
    {
        ptpsim::ContentListSpec list = threeSonyMovies();
        list.dataTime += quint64(added) + 1;
        for (int i = 0; i < added; ++i) {
            list.contents.append(cardtest::movieContent(quint32(40 + 10 * i), 4'000'000 + quint64(i),
                                                        {cardtest::movieFile(quint16(4 + i), 10'000, char(0x41 + i))}));
        }
        return list;
    }
    void putCardWithNew(int added) { cardtest::putCard(camera, cardWithNew(added)); }
    // The movies of threeSonyMovies() and `added` movies recorded after
    // them, each serving a playable movie, listed at a new listing time.
    void putPlayableCard(int added)
    {
        QList<CardMovie> movies{{10, 1'000'000, 1, '\x31'}, {20, 3'000'000, 2, '\x32'}, {30, 2'000'000, 3, '\x33'}};
        for (int i = 0; i < added; ++i)
            movies.append({quint32(40 + 10 * i), 4'000'000 + quint64(i), quint16(4 + i), char(0x41 + i)});
        putMovies(camera, movies, ptpsim::ContentBytes::of(playableMovie()), 0x0102030405060708ULL + quint64(added) + 1);
    }

    // Runs `outcome` to its end, passing each pause between card listings.
    bool passPauses(const std::shared_ptr<Outcome>& outcome)
    {
        while (!outcome->done) {
            if (!spinUntil([&] { return outcome->done || sleeper.pendingSleeps() > 0; }))
                return false;
            sleeper.advanceToNext();
        }
        return true;
    }
    // The pauses between card listings so far.
    int listingPauses() const
    {
        return int(std::count(sleeper.history().cbegin(), sleeper.history().cend(), Service::sonyListingPause));
    }
    int requestsOf(quint16 operation) const
    {
        int count = 0;
        for (const auto& request : camera.requests())
            count += request.operation == operation ? 1 : 0;
        return count;
    }
    int listings() const { return requestsOf(PtpIpCameraSimulator::sonyContentInfo); }
    int recCommands() const { return requestsOf(PtpIpCameraSimulator::sonyControlDevice); }

    PtpIpCameraSimulator camera;
};

} // namespace kavro::cameratest
