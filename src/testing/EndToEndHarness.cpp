#include "testing/EndToEndHarness.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QThread>

namespace kavro::testing {

using nlohmann::json;

void usePrivateFolders(const QString& root, QProcessEnvironment& environment)
{
    const QString home = root + QStringLiteral("/home");
    const QList<std::pair<const char*, QString>> folders {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + QStringLiteral("/.config")},
        {"XDG_DATA_HOME", home + QStringLiteral("/.local/share")},
        {"XDG_CACHE_HOME", home + QStringLiteral("/.cache")},
        {"XDG_STATE_HOME", home + QStringLiteral("/.local/state")},
        {"XDG_RUNTIME_DIR", root + QStringLiteral("/runtime")},
    };
    for (const auto& [variable, path] : folders) {
        QDir().mkpath(path);
        environment.insert(QString::fromLatin1(variable), path);
    }
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

std::optional<EndToEndHost> EndToEndHost::fromEnvironment(const QString& label)
{
    const auto variable = [&](const char* what) {
        return qEnvironmentVariable(("KAVRO_TEST_E2E_" + QByteArray(what) + '_' + label.toLatin1()).constData());
    };
    EndToEndHost host {label, variable("NETNS"), variable("ADDRESS"), variable("LINK"), variable("AVAHI")};
    if (host.netns.isEmpty() || host.address.isEmpty() || host.link.isEmpty() || host.avahiBus.isEmpty())
        return std::nullopt;
    return host;
}

QStringList EndToEndHost::enter() const
{
    return {QStringLiteral("nsenter"), QStringLiteral("--net=") + netns, QStringLiteral("--")};
}

bool EndToEndHost::setLinkUp(bool up) const
{
    QStringList command = enter();
    command << QStringLiteral("ip") << QStringLiteral("link") << QStringLiteral("set") << link
            << (up ? QStringLiteral("up") : QStringLiteral("down"));
    QProcess ip;
    ip.setProcessChannelMode(QProcess::ForwardedChannels);
    ip.start(command.takeFirst(), command);
    return ip.waitForFinished(30'000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

std::unique_ptr<AccountServiceProcess> startAccountServiceOn(const QString& binary, const EndToEndHost& host,
                                                             const QString& dataHome)
{
    return std::make_unique<AccountServiceProcess>(binary, dataHome,
                                                   AccountServiceProcess::Placement {host.enter(), host.address});
}

EndToEndInstance::EndToEndInstance(const QString& binary, const QString& name, const EndToEndHost& host,
                                   const AccountServiceProcess& service)
    : m_name(name)
{
    EXPECT_TRUE(m_root.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    usePrivateFolders(m_root.path(), environment);
    // Its own session bus (dbus-run-session below); the host's Avahi daemon.
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    for (const QString& key : environment.keys()) {
        if (key.startsWith(QLatin1String("GNOME_KEYRING_")))
            environment.remove(key);
    }
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), host.avahiBus);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    service.addClientSettings(environment);
    m_process.setProcessEnvironment(environment);
    m_process.setStandardErrorFile(m_root.path() + QStringLiteral("/instance.log"));

    // On the host, under its own host name (the name other devices see), with
    // a keyring that leaves with its bus when the instance ends.
    const QString script = QStringLiteral(
        "hostname \"$1\" || exit 1; shift; "
        "exec dbus-run-session -- sh -c 'printf instance | gnome-keyring-daemon --unlock --components=secrets "
        "--daemonize >/dev/null 2>&1 && exec \"$@\"' sh \"$@\"");
    QStringList command = host.enter();
    command << QStringLiteral("unshare") << QStringLiteral("--uts") << QStringLiteral("--") << QStringLiteral("sh")
            << QStringLiteral("-c") << script << QStringLiteral("sh") << name << binary;
    m_process.start(command.takeFirst(), command);
    EXPECT_TRUE(m_process.waitForStarted(10'000)) << name.toStdString();
    // The instance says it is ready once its window is up.
    const std::optional<json> ready = readAnswer(json(), std::chrono::seconds(60));
    EXPECT_TRUE(ready && ready->value("ready", false)) << name.toStdString() << " did not start; see "
                                                       << m_root.path().toStdString() << "/instance.log";
}

EndToEndInstance::~EndToEndInstance()
{
    if (running() && !quit()) {
        m_process.kill();
        m_process.waitForFinished(5'000);
    }
    if (::testing::Test::HasFailure()) {
        m_root.setAutoRemove(false);
        std::printf("[ e2e      ] %s: folder kept at %s (instance.log, commands.log, home/)\n", qPrintable(m_name),
                    qPrintable(m_root.path()));
        std::fflush(stdout);
    }
}

void EndToEndInstance::log(const QByteArray& line)
{
    QFile file(m_root.path() + QStringLiteral("/commands.log"));
    if (file.open(QIODevice::Append))
        file.write(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toUtf8() + ' ' + line + '\n');
}

std::optional<json> EndToEndInstance::readAnswer(const json& id, std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    while (true) {
        qsizetype end;
        while ((end = m_buffer.indexOf('\n')) >= 0) {
            const QByteArray line = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            json answer = json::parse(line.toStdString(), nullptr, false);
            if (!answer.is_object())
                continue; // not ours: a library writing to standard output
            if (id.is_null() ? answer.contains("ready") : answer.value("id", json()) == id) {
                if (!answer.contains("state"))
                    log("< " + line.left(2000));
                return answer;
            }
        }
        const qint64 left = timeout.count() - clock.elapsed();
        if (left <= 0 || m_process.state() != QProcess::Running)
            return std::nullopt;
        if (m_process.waitForReadyRead(int(std::min<qint64>(left, 1000))))
            m_buffer += m_process.readAllStandardOutput();
    }
}

json EndToEndInstance::command(json request)
{
    const json id = m_nextID++;
    request["id"] = id;
    const QByteArray line = QByteArray::fromStdString(request.dump());
    if (request.value("do", std::string()) != "state")
        log("> " + line);
    m_process.write(line + '\n');
    const std::optional<json> answer = readAnswer(id, std::chrono::seconds(30));
    if (!answer) {
        ADD_FAILURE() << m_name.toStdString() << ": no answer to " << line.toStdString()
                      << (running() ? "" : " (the instance ended)");
        return json {{"ok", false}, {"error", "no answer"}};
    }
    EXPECT_TRUE(answer->value("ok", false)) << m_name.toStdString() << ": " << line.toStdString() << " -> "
                                            << answer->dump();
    return *answer;
}

json EndToEndInstance::state()
{
    return command({{"do", "state"}}).value("state", json::object());
}

json EndToEndInstance::waitFor(const char* what, const std::function<bool(const json&)>& predicate,
                               std::chrono::milliseconds timeout)
{
    QElapsedTimer clock;
    clock.start();
    json last;
    while (true) {
        last = state();
        if (predicate(last)) {
            log(QByteArray("= ") + what + " after " + QByteArray::number(clock.elapsed()) + " ms");
            return last;
        }
        if (clock.elapsed() > timeout.count() || !running()) {
            log(QByteArray("! ") + what + " not seen: " + QByteArray::fromStdString(last.dump()).left(4000));
            ADD_FAILURE() << m_name.toStdString() << ": " << what << " not seen within " << timeout.count()
                          << " ms; last state: " << last.dump();
            return last;
        }
        QThread::msleep(150);
    }
}

bool EndToEndInstance::quit()
{
    if (!running())
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    command({{"do", "quit"}});
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(20'000))
        return false;
    return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

QString endToEndScript(qsizetype bytes)
{
    QString script;
    for (int sentence = 1; script.toUtf8().size() < bytes; ++sentence) {
        script += QStringLiteral("Sentence %1 of the take: the café's crème brûlée is ready, señor. ").arg(sentence);
        if (sentence % 8 == 0)
            script += QLatin1Char('\n');
    }
    return script.trimmed();
}

} // namespace kavro::testing
