// Clients that ask for an answer and never take it. On loopback (MTU 65,536)
// the kernel takes a whole page at once and such a client costs nothing; on
// a LAN's path it does not, so the service runs here in a network namespace
// of the test's own whose loopback has a LAN's MTU of 1500, with the
// flooders and this computer's clients beside it.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceServer.h"
#include "accountservice/tests/AccountServiceTestSupport.h"
#include "base/Crypto.h"
#include "testing/BuildSlowdown.h"
#include "testing/ConnectionFlood.h"
#include "testing/OwnNetworkNamespace.h"

#include <gtest/gtest.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include <unistd.h>

namespace kavro::testing {
namespace {

// What the flood asks for.
enum class Answer {
    // The largest page a client with no account can get: the sign-in page
    // of an attempt whose device name is as long as the service takes, every
    // character of it one the page escapes.
    largestUnauthenticated,
    // A 64-KiB list of scripts (a signed-in client's): larger than the
    // kernel takes at once on this path, so only the service's own rule can
    // let a client that never reads it go.
    scriptList,
};

struct SlowReaderCell {
    const char* testName;
    const char* name;
    Answer answer;
    int addresses;
    // 0: each flooder reopens when it sees its connection end; else only so
    // long after it opened.
    int reopenAfterMs;
    // A real client reads a 64-KiB answer at 25,000 bytes/s beside the flood.
    bool realReader = false;
};

void PrintTo(const SlowReaderCell& cell, std::ostream* out)
{
    *out << cell.name;
}

class AccountServiceSlowReaders : public ::testing::TestWithParam<SlowReaderCell> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "making network namespaces needs root";
        ASSERT_TRUE(lan.ready());
        ASSERT_TRUE(lan.configure("link set lo mtu 1500\n"));
        ASSERT_TRUE(lan.enter());
        ASSERT_TRUE(data.isValid());
        service = std::make_unique<ServiceProcess>(data.path());
    }
    void TearDown() override
    {
        service.reset();
        lan.leave();
    }

    // Opens a sign-in attempt from this computer whose device name is the
    // longest the service takes, every character escaped on its page: the
    // attempt's identifier.
    QString openTheLargestPage()
    {
        const auto [status, body] = exchange(*service, QHostAddress(QHostAddress::LocalHost), "POST",
                                             "/api/auth/challenge", "{}");
        EXPECT_EQ(status, 200);
        const nlohmann::json challenge = nlohmann::json::parse(body.toStdString());
        const QString name =
            QString(accountservice::AccountServiceEngine::kMaxDeviceNameBytes, QLatin1Char('"'));
        const KavroBrowserSignIn::StartRequest start = KavroBrowserSignIn::signedStart(
            QString::fromStdString(challenge["id"]), QString::fromStdString(challenge["nonce"]), name,
            EcPrivateKey::generate());
        const auto [started, attempt] = exchange(*service, QHostAddress(QHostAddress::LocalHost), "POST",
                                                 "/api/auth/kavro-web/start", JsonWriter::encode(start));
        EXPECT_EQ(started, 200) << attempt.toStdString();
        return QString::fromStdString(nlohmann::json::parse(attempt.toStdString()).value("attemptID", ""));
    }

    OwnNetworkNamespace lan;
    QTemporaryDir data;
    std::unique_ptr<ServiceProcess> service;
    SystemClock clock;
};

// Whatever the flooders leave unread, each of this computer's requests is
// answered within seconds: a client that does not take its answer gives way
// like one that never asked, and a real client taking a long answer at a
// slow path's pace keeps its place to the end.
TEST_P(AccountServiceSlowReaders, EveryRequestIsAnsweredWhateverIsLeftUnread)
{
    const SlowReaderCell cell = GetParam();
    InMemorySecretStore secrets;
    InMemorySettingsStore settings;
    Client client(*service, secrets, settings, clock);
    ASSERT_EQ(signInThroughPage(*service, *client.account, QStringLiteral("Flooded"), clock),
              QStringLiteral("<no error>"));
    // One script; for the list, two of 32 KiB (a script holds at most
    // 40,000 characters), so that the answer is 64 KiB.
    const int scripts = cell.answer == Answer::scriptList ? 2 : 1;
    const QString text = cell.answer == Answer::scriptList ? QStringLiteral("Still here. ").repeated(32 * 1024 / 12)
                                                           : QStringLiteral("Still here.");
    for (int i = 0; i < scripts; ++i) {
        ASSERT_TRUE(runTask(client.library->save(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                                 QStringLiteral("Kept %1").arg(i), text)))
            << client.library->error().value_or(QString()).toStdString();
    }
    const QByteArray request = "GET /api/scripts HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
        + client.account->session()->token.toUtf8() + "\r\n\r\n";
    const QByteArray flooding = cell.answer == Answer::scriptList
        ? request
        : "GET " + QByteArray(accountservice::AccountServiceEngine::kLaunchPath) + "?attempt="
            + openTheLargestPage().toUtf8() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    {
        RawConnection sample(*service, flooding);
        ASSERT_TRUE(spinUntil([&] { return sample.closed(); }));
        ASSERT_TRUE(sample.received.startsWith("HTTP/1.1 200 ")) << sample.received.left(200).toStdString();
        std::printf("[ figures  ] %s: the flood's answer is %lld bytes\n", cell.name,
                    static_cast<long long>(sample.received.size()));
    }

    const accountservice::ServerLimits limits;
    QList<ConnectionFlood::Source> flooders;
    // 127.16.0.1 on: every address of 127/8 is this namespace's own.
    for (int i = 0; i < cell.addresses; ++i)
        flooders.append({QHostAddress(quint32(0x7f100001 + i)), 1});
    const QHostAddress target(service->baseURL.host());
    const auto port = quint16(service->baseURL.port());
    ConnectionFlood flood(target, port, flooders, ConnectionFlood::SlowReader {flooding, 1024, cell.reopenAfterMs},
                          ConnectionFlood::Priority::normal);
    // Under way: as many of the flood's requests as there are places were
    // sent (each waited for a place, and asked).
    const int holding = std::min(cell.addresses, limits.connections);
    ASSERT_TRUE(spinUntil([&] { return flood.asked() >= holding; }, scaledForThisBuild(std::chrono::seconds(60))))
        << flood.asked() << " asked of " << holding << "; the flood opened " << flood.opened();

    std::unique_ptr<PacedReader> reader;
    if (cell.realReader)
        reader = std::make_unique<PacedReader>(target, port, QHostAddress(QStringLiteral("127.0.0.9")), request,
                                               25'000, 4096);

    // 20 requests, each on a connection of its own, spread over 5 s; when
    // the flood reopens only by its connections' age, over longer than that
    // age, so that its next wave comes among them.
    constexpr int kRequests = 20;
    const qint64 everyMs = cell.reopenAfterMs > 0 ? (cell.reopenAfterMs + 4'000) / kRequests : 250;
    const qint64 inTimeMs = 5'000 * kBuildSlowdown;
    const auto [inTime, longest] = realClientsAnswered(*service, request, kRequests, everyMs, inTimeMs);
    std::printf("[ figures  ] %s: %d of %d answered within %lld ms, the longest in %lld ms; the flood opened %lld "
                "connections, %lld ended, %lld asked\n",
                cell.name, inTime, kRequests, static_cast<long long>(inTimeMs), static_cast<long long>(longest),
                static_cast<long long>(flood.opened()), static_cast<long long>(flood.ended()),
                static_cast<long long>(flood.asked()));
    EXPECT_EQ(inTime, kRequests);

    if (reader) {
        // Reading at 25,000 bytes/s, it takes its whole answer, however
        // many flooders wanted its place meanwhile.
        ASSERT_TRUE(spinUntil([&] { return reader->done(); }, std::chrono::seconds(40)));
        const QByteArray answer = reader->answer();
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        const qsizetype length = answer.mid(0, headEnd).toLower().contains("content-length: ")
            ? answer.mid(answer.toLower().indexOf("content-length: ") + 16, 12).split('\r').value(0).toLongLong()
            : -1;
        std::printf("[ figures  ] %s: a real client read %lld bytes at 25,000 bytes/s in %lld ms%s\n", cell.name,
                    static_cast<long long>(answer.size()), static_cast<long long>(reader->tookMs()),
                    reader->reset() ? ", then was reset" : "");
        EXPECT_FALSE(reader->reset());
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 ")) << answer.left(100).toStdString();
        ASSERT_GT(headEnd, 0);
        EXPECT_GE(length, 64 * 1024 - 100);
        EXPECT_EQ(answer.size() - headEnd - 4, length);
    }
}

std::string slowReaderCellName(const ::testing::TestParamInfo<SlowReaderCell>& info)
{
    return info.param.testName;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, AccountServiceSlowReaders,
    ::testing::Values(
        SlowReaderCell {"LargestPage256ReopenedAtTheirEnd", "the largest page, 256 x 1, reopened at their end",
                        Answer::largestUnauthenticated, 256, 0},
        SlowReaderCell {"LargestPage1024ReopenedAtTheirEnd", "the largest page, 1,024 x 1, reopened at their end",
                        Answer::largestUnauthenticated, 1024, 0},
        SlowReaderCell {"LargestPage256ReopenedAfter31s", "the largest page, 256 x 1, reopened 31 s after opening",
                        Answer::largestUnauthenticated, 256, 31'000},
        SlowReaderCell {"LargestPage1024ReopenedAfter31s", "the largest page, 1,024 x 1, reopened 31 s after opening",
                        Answer::largestUnauthenticated, 1024, 31'000},
        SlowReaderCell {"ScriptList1024ReopenedAtTheirEndBesideARealReader",
                        "a 64-KiB list, 1,024 x 1, reopened at their end, beside a real reader", Answer::scriptList,
                        1024, 0, true},
        SlowReaderCell {"ScriptList256ReopenedAfter31s", "a 64-KiB list, 256 x 1, reopened 31 s after opening",
                        Answer::scriptList, 256, 31'000}),
    slowReaderCellName);

} // namespace
} // namespace kavro::testing
