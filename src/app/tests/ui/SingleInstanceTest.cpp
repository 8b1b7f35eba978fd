// One running instance per data folder: in process, and with the real
// application started twice on one home folder.
#include "platform/KavroSingleInstance.h"

#include "testing/AsyncTest.h"
#include "testing/OwnXServer.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QLocalSocket>
#include <QtConcurrent/QtConcurrent>
#include <gtest/gtest.h>

#include <signal.h>

namespace kavro {
namespace {

using testing::spinUntil;

TEST(SingleInstance, ASecondInstanceOnTheFolderBringsTheFirstForwardAndOnlyTheFolderCounts)
{
    QTemporaryDir data, runtime;
    KavroSingleInstance first(data.path(), runtime.path());
    ASSERT_TRUE(first.acquire()) << first.errorString().toStdString();
    int activations = 0;
    QObject::connect(&first, &KavroSingleInstance::activationRequested, [&] { ++activations; });

    KavroSingleInstance second(data.path(), runtime.path());
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.isPrimary());
    EXPECT_EQ(second.socketPath(), first.socketPath());
    // The forwarding call blocks; the first instance answers from this event loop.
    QFuture<bool> forwarded = QtConcurrent::run([&second] { return second.forwardToRunning(); });
    ASSERT_TRUE(spinUntil([&] { return forwarded.isFinished(); }));
    EXPECT_TRUE(forwarded.result());
    EXPECT_EQ(activations, 1);

    // Another data folder is another instance.
    QTemporaryDir otherData;
    KavroSingleInstance other(otherData.path(), runtime.path());
    EXPECT_TRUE(other.acquire());
    EXPECT_NE(other.socketPath(), first.socketPath());
}

// What the running instance answers a raw request line, over its socket.
QByteArray answerTo(const QString& socketPath, const QByteArray& line)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    if (!socket.waitForConnected(2000))
        return "<no connection>";
    socket.write(line);
    socket.flush();
    EXPECT_TRUE(spinUntil([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; },
                          std::chrono::seconds(5)));
    return socket.readLine().trimmed();
}

TEST(SingleInstance, ASignInCallbackIsHandedOverAsReceivedAndOnlyAWellFormedOne)
{
    QTemporaryDir data, runtime;
    KavroSingleInstance running(data.path(), runtime.path());
    ASSERT_TRUE(running.acquire());
    QStringList received;
    QObject::connect(&running, &KavroSingleInstance::callbackReceived, [&](const QString& url) { received.append(url); });

    const QString callback = QStringLiteral("kavrovrel-auth://COMPLETE?attempt=A%2D1&return=x");
    EXPECT_EQ(KavroSingleInstance::callbackArgument({QStringLiteral("--x"), callback}), callback);
    EXPECT_FALSE(KavroSingleInstance::callbackArgument({QStringLiteral("https://example.com")}));
    KavroSingleInstance second(data.path(), runtime.path());
    QFuture<bool> forwarded = QtConcurrent::run([&second, callback] { return second.forwardCallback(callback); });
    ASSERT_TRUE(spinUntil([&] { return forwarded.isFinished(); }));
    EXPECT_TRUE(forwarded.result());
    EXPECT_EQ(received, QStringList { callback }); // the text as it came, case and escapes kept

    const QByteArray longest = "kavrovrel-auth://complete?x=" + QByteArray(4096 - 28, 'a');
    ASSERT_EQ(longest.size(), 4096);
    EXPECT_EQ(answerTo(running.socketPath(), "callback " + longest + '\n'), QByteArray("ok"));
    struct Case {
        const char* what;
        QByteArray line;
    };
    const Case refused[] = {
        {"one byte too long", "callback " + longest + "a\n"},
        {"another scheme", "callback https://example.com/?x\n"},
        {"not ASCII", "callback kavrovrel-auth://complete?x=\xC3\xA9\n"},
        {"a space", "callback kavrovrel-auth://complete?x= y\n"},
        {"empty", "callback \n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(answerTo(running.socketPath(), c.line), QByteArray("refused"));
    }
    // Far longer than any request: the connection is dropped unanswered.
    EXPECT_EQ(answerTo(running.socketPath(), "callback " + QByteArray(10000, 'a') + '\n'), QByteArray());
    EXPECT_EQ(received.size(), 2);
}

TEST(SingleInstance, NobodyAnsweringIsReportedAndAReleasedFolderIsTakenOver)
{
    QTemporaryDir data, runtime;
    {
        KavroSingleInstance first(data.path(), runtime.path());
        ASSERT_TRUE(first.acquire());
        KavroSingleInstance second(data.path(), runtime.path());
        ASSERT_FALSE(second.acquire());
        // The first never runs its event loop here: no answer.
        EXPECT_FALSE(second.forwardToRunning(std::chrono::milliseconds(400)));
        EXPECT_FALSE(second.errorString().isEmpty());
    }
    // A socket file left behind does not stop the next instance from listening.
    KavroSingleInstance next(data.path(), runtime.path());
    QFile stale(next.socketPath());
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    ASSERT_TRUE(next.acquire());
    EXPECT_TRUE(next.errorString().isEmpty()) << next.errorString().toStdString();
}

// Every file under `folder` with a digest of its content.
QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".lock")))
            continue; // the running instance's own lock
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(path, QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256));
    }
    return files;
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        for (const char* sub : {"/.config", "/.local/share", "/.cache", "/runtime", "/Documents"})
            ASSERT_TRUE(QDir().mkpath(home.path() + QLatin1String(sub)));
        QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    // With a display, the process runs on that X server as from a desktop.
    std::unique_ptr<QProcess> start(const std::string& display = {})
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = environment;
        if (!display.empty()) {
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
            env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
            process->setProcessChannelMode(QProcess::SeparateChannels);
        } else {
            process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        }
        process->setProcessEnvironment(env);
        process->start(QStringLiteral(KAVRO_VREL_BINARY), QStringList());
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    QString lockFile() const
    {
        return home.path() + QStringLiteral("/Documents/KavroVrel/.kavro-vrel.lock");
    }

    // Whether an instance on the folder is up: it answers on its socket. An
    // instance holds its lock and listens well before its event loop runs
    // (building the window takes seconds on a busy machine), and a later
    // start waits only so long for an answer.
    bool answers() const
    {
        const QString socketPath =
            KavroSingleInstance(home.path() + QStringLiteral("/Documents/KavroVrel"), home.path() + QStringLiteral("/runtime"))
                .socketPath();
        QLocalSocket socket;
        socket.connectToServer(socketPath);
        if (!socket.waitForConnected(1000))
            return false;
        socket.write(QByteArray(KavroSingleInstance::activateRequest) + '\n');
        socket.flush();
        spinUntil([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; },
                  std::chrono::seconds(60));
        return socket.readLine().trimmed() == KavroSingleInstance::confirmation;
    }

    QTemporaryDir home;
    QProcessEnvironment environment;
};

TEST_F(TwoProcesses, TheSecondStartHandsOverAndExitsLeavingTheDataAlone)
{
    auto first = start();
    ASSERT_TRUE(spinUntil([&] { return answers(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(QFile::exists(lockFile()));
    const QString data = home.path() + QStringLiteral("/Documents/KavroVrel");
    // A project index of an account, as an earlier run left it.
    ASSERT_TRUE(QDir().mkpath(data + QStringLiteral("/account-1")));
    QFile index(data + QStringLiteral("/account-1/projects.json"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    index.write(R"([{"id":"0C6A3B5E-4A7C-4E55-9A3A-4C1E0B1E7F10","title":"Kept"}])");
    index.close();
    // Let the first instance settle (its signed-out start) before comparing.
    auto before = snapshot(data);
    for (int settled = 0; settled < 5;) {
        QThread::msleep(200);
        const auto now = snapshot(data);
        settled = now == before ? settled + 1 : 0;
        before = now;
    }

    auto second = start();
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0); // the running instance confirmed it came forward
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(snapshot(data), before);

    // A crash leaves the lock file behind; the next start takes the folder over.
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    ASSERT_TRUE(first->waitForFinished(10000));
    ASSERT_TRUE(QFile::exists(lockFile()));
    auto third = start();
    // It keeps running and answers: it is the instance now.
    ASSERT_TRUE(spinUntil([&] { return answers() || third->state() != QProcess::Running; }, std::chrono::seconds(60)));
    ASSERT_EQ(third->state(), QProcess::Running);
    auto fourth = start();
    ASSERT_TRUE(fourth->waitForFinished(20000));
    EXPECT_EQ(fourth->exitCode(), 0);
    EXPECT_EQ(third->state(), QProcess::Running);
    third->terminate();
    third->waitForFinished(10000);
}

// What xdotool (a program no one here wrote) prints for `arguments` on `display`.
QString xdotool(const std::string& display, const QStringList& arguments)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral("xdotool"), arguments);
    if (!tool.waitForFinished(10000))
        return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput()).trimmed();
}

// The first window on `display` titled exactly "Kavro Vrel", once one is mapped.
QString kavroWindow(const std::string& display, std::chrono::seconds within)
{
    QString id;
    spinUntil([&] {
        id = xdotool(display, {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                               QStringLiteral("^Kavro Vrel$")})
                 .section(QLatin1Char('\n'), 0, 0);
        return !id.isEmpty();
    }, within);
    return id;
}

TEST_F(TwoProcesses, ASecondStartAgainstAHungFirstSaysSoInADialog)
{
    testing::OwnXServer x("1024x768x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    auto first = start();
    ASSERT_TRUE(spinUntil([&] { return answers(); }, std::chrono::seconds(60)));
    ::kill(static_cast<pid_t>(first->processId()), SIGSTOP); // holds the folder, answers nobody

    // Started from the desktop's menu: no terminal, so the reason must be on screen.
    auto second = start(x.display());
    const QString dialog = kavroWindow(x.display(), std::chrono::seconds(30));
    EXPECT_FALSE(dialog.isEmpty()) << "no dialog on the display";
    EXPECT_EQ(second->state(), QProcess::Running); // waiting for the user to read it
    QString said;
    spinUntil([&] {
        said += QString::fromLocal8Bit(second->readAllStandardError());
        return said.contains(QStringLiteral("did not answer"));
    }, std::chrono::seconds(5));
    EXPECT_TRUE(said.contains(QStringLiteral("Kavro Vrel cannot start."))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("did not answer"))) << said.toStdString();

    if (!dialog.isEmpty()) {
        xdotool(x.display(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), dialog});
        xdotool(x.display(), {QStringLiteral("key"), QStringLiteral("Return")});
    }
    ASSERT_TRUE(second->waitForFinished(20000));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 1);

    ::kill(static_cast<pid_t>(first->processId()), SIGCONT);
    first->terminate();
    first->waitForFinished(10000);
}

TEST_F(TwoProcesses, CtrlQEndsTheRunAsClosingTheWindowDoes)
{
    testing::OwnXServer x("1024x768x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    auto app = start(x.display());
    const QString window = kavroWindow(x.display(), std::chrono::seconds(60));
    ASSERT_FALSE(window.isEmpty()) << "no window on the display";
    ASSERT_TRUE(spinUntil([&] { return answers(); }, std::chrono::seconds(60)));
    // On a loaded machine the first key can reach the window before the
    // focus does and be lost; the key is pressed again until the run ends.
    bool finished = false;
    for (int attempt = 0; attempt < 10 && !finished; ++attempt) {
        xdotool(x.display(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window});
        xdotool(x.display(), {QStringLiteral("key"), QStringLiteral("ctrl+q")});
        finished = app->waitForFinished(2000);
    }
    ASSERT_TRUE(finished);
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);
    EXPECT_FALSE(QFile::exists(lockFile())); // released on the way out
}

} // namespace
} // namespace kavro
