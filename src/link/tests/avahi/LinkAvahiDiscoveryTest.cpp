// Discovery through a real avahi-daemon inside the test run's network
// namespace: two engines advertise and find each other with their TXT
// values, connect, and a stopped engine leaves the other's list.
#include "link/AvahiLinkDiscovery.h"
#include "link/tests/LinkTestSupport.h"
#include "testing/TestNetworkNamespace.h"
#include "testing/TestServices.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QProcess>

#include <cctype>

KAVRO_JOIN_TEST_NETWORK_NAMESPACE();

namespace kavro::testing {
namespace {

// avahi-browse -p writes a TXT string's bytes outside printable ASCII as
// "\" and three decimal digits; the text between the quotes, decoded.
QString decodedBrowseText(const QByteArray& text)
{
    QByteArray bytes;
    for (qsizetype at = 0; at < text.size(); ++at) {
        if (text[at] == '\\' && at + 3 < text.size() && std::isdigit(uchar(text[at + 1]))) {
            bytes.append(char(text.mid(at + 1, 3).toInt()));
            at += 3;
        } else if (text[at] == '\\' && at + 1 < text.size()) {
            bytes.append(text[++at]);
        } else {
            bytes.append(text[at]);
        }
    }
    return QString::fromUtf8(bytes);
}

// Runs avahi-browse until it has resolved `serviceName` (at most 20 s) and
// returns that record's line. Waiting for the record itself, not for
// --terminate to dump the cache, holds while other tests load the machine.
QByteArray browseRecord(const QString& serviceName)
{
    QProcess browse;
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rp"), QStringLiteral("_kavrovrel._tcp")});
    const QByteArray prefix = "=;kv0;IPv4;" + serviceName.toUtf8() + ";_kavrovrel._tcp;local;";
    QByteArray output;
    QByteArray record;
    QDeadlineTimer deadline(20'000);
    while (record.isEmpty() && !deadline.hasExpired() && browse.state() != QProcess::NotRunning) {
        browse.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
        output += browse.readAllStandardOutput();
        for (const QByteArray& line : output.split('\n')) {
            if (line.startsWith(prefix))
                record = line;
        }
    }
    browse.kill();
    browse.waitForFinished();
    return record;
}

class LinkAvahiDiscovery : public LinkLoopbackTest {
protected:
    std::unique_ptr<LinkDevice> makeAvahiDevice(const QString& accountID, const QString& name, VrelLinkRole role)
    {
        auto device = makeDevice(accountID, {}, nullptr, std::make_unique<AvahiLinkDiscovery>(),
                                 QHostAddress(QHostAddress::AnyIPv4));
        device->engine->setDeviceName(name);
        device->engine->setRole(role);
        return device;
    }
};

TEST_F(LinkAvahiDiscovery, EnginesAdvertiseFindAndLoseEachOther)
{
    KAVRO_REQUIRE_SERVICE("avahi");
    ASSERT_TRUE(joinedTestNetworkNamespace());
    service.pairingSecret = QString(64, QLatin1Char('d'));
    auto a = makeAvahiDevice({}, QStringLiteral("Desk Mac"), VrelLinkRole::vrel);
    // Twelve family emoji: 12 characters, 300 bytes, more than one TXT string holds.
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                                             "\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6");
    ASSERT_EQ(family.toUtf8().size(), 25);
    auto b = makeAvahiDevice(a->session.accountID, family.repeated(12), VrelLinkRole::prompter);
    a->engine->prepareAccount();
    b->engine->prepareAccount();

    // The daemon says it has listed everything for now about a second into
    // browsing, which may come after the peers were already found and joined.
    // Both dial: until one connection each is left, the duplicate's end may
    // still report the peer gone and back (when the peer closed it before
    // the kept one was verified here).
    ASSERT_TRUE(waitFor([&] {
        return isVerified(*a, *b) && isVerified(*b, *a) && a->engine->sessionCount() == 1
            && b->engine->sessionCount() == 1
            && a->engine->discoveryStatus() == QStringLiteral("Searching the local network");
    }, 30'000))
        << a->engine->discoveryStatus().toStdString() << " / " << a->engine->listenerStatus().toStdString();
    EXPECT_EQ(a->engine->listenerStatus(), QStringLiteral("Advertising on the local network"));
    EXPECT_EQ(a->engine->discoveryStatus(), QStringLiteral("Searching the local network"));
    const VrelLinkPeer* rowOfB = a->row(b->session.deviceID);
    ASSERT_TRUE(rowOfB);
    EXPECT_EQ(rowOfB->name, family.repeated(12)) << "the hello carries the whole name";
    EXPECT_EQ(rowOfB->role, VrelLinkRole::prompter);
    EXPECT_EQ(rowOfB->platform, QStringLiteral("Mac"));
    EXPECT_TRUE(rowOfB->observedPath.startsWith(QStringLiteral("Other network path · interfaces: kv0 (other)"))
                || rowOfB->observedPath.startsWith(QStringLiteral("Wired network")))
        << rowOfB->observedPath.toStdString();

    // avahi-browse, a client we did not write, reads the same record: the
    // name cut on a character boundary to fit its TXT string.
    const QByteArray record = browseRecord(b->session.deviceID);
    ASSERT_FALSE(record.isEmpty());
    // "=;interface;protocol;name;type;domain;host;address;port;txt"
    const QString txt = decodedBrowseText(record.split(';').mid(9).join(';'));
    for (const QString& pair : {QStringLiteral("name=") + family.repeated(10), QStringLiteral("platform=Mac"),
                                QStringLiteral("role=prompter"), QStringLiteral("v=2")})
        EXPECT_TRUE(txt.contains(QLatin1Char('"') + pair + QLatin1Char('"'))) << pair.toStdString() << " in "
                                                                              << txt.toStdString();

    // B stops advertising: A reports the disconnect and B leaves the list of available devices.
    a->disconnected.clear();
    b->engine->stop();
    ASSERT_TRUE(waitFor([&] {
        const VrelLinkPeer* row = a->row(b->session.deviceID);
        return row && !row->isConnected && !row->isAvailable;
    }, 30'000));
    // The session's end and the withdrawal race; either names the last state.
    const QString state = a->row(b->session.deviceID)->connectionState;
    EXPECT_TRUE(state == QStringLiteral("Unavailable · not discovered") || state == QStringLiteral("Connection ended"))
        << state.toStdString();
    // The daemon may still list records of engines that other tests ran
    // (dialing them fails): only what concerns B counts here.
    EXPECT_EQ(a->disconnected.count(b->session.deviceID), 1);
}

} // namespace
} // namespace kavro::testing
