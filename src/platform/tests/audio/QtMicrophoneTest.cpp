// The default microphone through QAudioSource, against the PulseAudio daemon
// that scripts/test starts with a null sink whose monitor is the default
// source: what is played into the sink is what the microphone hears.
#include "platform/MediaBackend.h"
#include "platform/QtCameraBackend.h"
#include "testing/LiveTake.h"
#include "testing/MovieInspection.h"
#include "testing/TestServices.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kavro {
namespace {

const bool pinned = (pinMediaBackend(), true);

constexpr double kToneHz = 880;

// A backend that sees no camera: its /dev and /sys are empty folders.
struct NoCameras {
    NoCameras()
    {
        EXPECT_TRUE(dir.isValid());
        QDir(dir.path()).mkpath(QStringLiteral("dev"));
        QDir(dir.path()).mkpath(QStringLiteral("sys"));
    }
    CameraIdentifiers identifiers() const
    {
        return CameraIdentifiers(dir.filePath(QStringLiteral("dev")), dir.filePath(QStringLiteral("sys")));
    }
    QTemporaryDir dir;
};

QByteArray tone(double seconds, double frequency, double amplitude)
{
    const int count = int(seconds * 48000);
    QByteArray bytes(count * 2, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) {
        const auto value = qint16(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * i / 48000)));
        qToLittleEndian(value, bytes.data() + 2 * i);
    }
    return bytes;
}

TEST(QtMicrophoneTest, RecordsTheDefaultMicrophoneForTheWholeTake)
{
    KAVRO_REQUIRE_SERVICE("audio");
    ASSERT_TRUE(pinned);
    NoCameras none;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("take.mov"));

    QtCameraBackend backend(none.identifiers());
    ASSERT_TRUE(backend.defaultMicrophone().has_value());
    testing::LiveTake take(file, backend);
    take.start();
    backend.startMicrophone();
    EXPECT_TRUE(backend.isMicrophoneRunning());

    // One second of tone played into the sink from the take's first second
    // on; the take goes on until the player has handed all of it to the
    // server and half a second more, however long a busy machine took to
    // start it.
    QProcess player;
    // The movie starts with the run's first picture and its sound goes on
    // until the microphone stops, which on a busy machine may be a while
    // after the last picture: the take lasts from the one to the other.
    QElapsedTimer takeClock;
    takeClock.start();
    take.run(1.0);
    const double playedAt = takeClock.elapsed() / 1000.0;
    player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("--raw"),
                                           QStringLiteral("--format=s16le"), QStringLiteral("--rate=48000"),
                                           QStringLiteral("--channels=1")});
    player.write(tone(1.0, kToneHz, 0.5));
    player.closeWriteChannel();
    for (int i = 0; i < 600 && player.state() != QProcess::NotRunning; ++i)
        take.run(0.1);
    EXPECT_EQ(player.state(), QProcess::NotRunning) << "pacat still playing a second of tone after a minute";
    take.run(0.5);
    // The thread was busy just before the stop (nothing read for half a
    // second): what the microphone recorded meanwhile still ends the take.
    QThread::msleep(500);
    const double stopping = takeClock.elapsed() / 1000.0;
    backend.stopMicrophone();
    EXPECT_FALSE(backend.isMicrophoneRunning());
    const std::optional<QString> error = take.finish();

    ASSERT_FALSE(error.has_value()) << error->toStdString();
    EXPECT_EQ(take.events(), QStringList({QStringLiteral("started"), QStringLiteral("finished")}));
    const testing::ProbedMovie probed = testing::ffprobe(file);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    const auto video = probed.ofType(QStringLiteral("video"));
    const auto audio = probed.ofType(QStringLiteral("audio"));
    ASSERT_EQ(video.size(), 1);
    ASSERT_EQ(audio.size(), 1);
    std::string tracks;
    for (const testing::ProbedStream& stream : probed.streams)
        tracks += stream.codecType.toStdString() + " " + std::to_string(stream.duration) + " s; ";
    EXPECT_NEAR(probed.duration, stopping, 0.25) << tracks;

    // The sound track lasts as long as the take, silent until the tone; the
    // tone comes after the moment it was played, by the server's latency.
    const testing::DecodedAudio sound = testing::decodeAudio(file);
    EXPECT_NEAR(sound.seconds(), stopping, 0.25) << tracks;
    EXPECT_LT(testing::toneAmplitude(sound, kToneHz, 0.1, playedAt - 0.1), 0.01);
    double loudest = 0;
    std::string levels;
    for (double from = playedAt; from + 0.25 <= stopping; from += 0.25) {
        const double level = testing::toneAmplitude(sound, kToneHz, from, from + 0.25);
        loudest = std::max(loudest, level);
        levels += std::to_string(level) + " ";
    }
    EXPECT_GT(loudest, 0.1) << "tone level per quarter second from 1 s on: " << levels;
}

// Qt keeps one sound-server connection per process, so the machine without a
// microphone is a second run of this test against a daemon of its own that
// has no source at all.
TEST(QtMicrophoneTest, WithoutADefaultInputThereIsNoMicrophone)
{
    KAVRO_REQUIRE_SERVICE("audio");
    ASSERT_TRUE(pinned);
    if (qEnvironmentVariableIsSet("KAVRO_TEST_SOURCELESS_PULSE")) {
        NoCameras none;
        QtCameraBackend backend(none.identifiers());
        EXPECT_FALSE(backend.defaultMicrophone().has_value());
        try {
            backend.startMicrophone();
            ADD_FAILURE() << "a microphone started";
        } catch (const CameraBackendError& error) {
            EXPECT_EQ(error.kind(), CameraBackendError::Kind::noMicrophone);
            EXPECT_EQ(error.message(), QStringLiteral("Connect or enable a microphone before recording."));
        }
        EXPECT_FALSE(backend.isMicrophoneRunning());
        return;
    }

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QDir(home.path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString socket = home.filePath(QStringLiteral("runtime/native"));
    QProcessEnvironment daemonEnvironment = QProcessEnvironment::systemEnvironment();
    daemonEnvironment.insert(QStringLiteral("HOME"), home.path());
    daemonEnvironment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.filePath(QStringLiteral("runtime")));
    daemonEnvironment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    daemonEnvironment.remove(QStringLiteral("PULSE_SERVER"));
    // Off the run's session bus, where the audio service's daemon already
    // holds the PulseAudio server name.
    daemonEnvironment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    QProcess daemon;
    daemon.setProcessEnvironment(daemonEnvironment);
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(QStringLiteral("pulseaudio"),
                 {QStringLiteral("--daemonize=no"), QStringLiteral("--system=no"), QStringLiteral("-n"),
                  QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--log-target=stderr"),
                  QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") + socket});
    ASSERT_TRUE(daemon.waitForStarted(10000));
    for (int i = 0; i < 400 && !QFileInfo::exists(socket); ++i)
        QThread::msleep(50);
    ASSERT_TRUE(QFileInfo::exists(socket)) << daemon.readAll().toStdString();

    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    childEnvironment.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + socket);
    childEnvironment.insert(QStringLiteral("KAVRO_TEST_SOURCELESS_PULSE"), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(childEnvironment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=QtMicrophoneTest.WithoutADefaultInputThereIsNoMicrophone")});
    const bool finished = child.waitForFinished(60000);
    const QByteArray output = child.readAll();
    daemon.terminate();
    daemon.waitForFinished(10000);

    ASSERT_TRUE(finished);
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

} // namespace
} // namespace kavro
