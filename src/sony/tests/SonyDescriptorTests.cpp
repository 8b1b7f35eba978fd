#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyDeviceDescription.h"
#include "sony/SonyDiscoveredCamera.h"
#include "sony/SonyXMLDocument.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/AsyncTest.h"
#include "testing/HttpFixtureServer.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <gtest/gtest.h>

#include <algorithm>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using kavro::testing::HttpFixtureServer;
using kavro::testing::runTask;

QByteArray fixture(const char* name)
{
    QFile file(QStringLiteral(KAVRO_TEST_DATA_DIR "/") + QLatin1String(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return file.readAll();
}

QByteArray replaced(QByteArray document, const QByteArray& from, const QByteArray& to)
{
    EXPECT_TRUE(document.contains(from)) << from.constData();
    return document.replace(from, to);
}

const QUrl descriptorURL(QStringLiteral("http://192.168.122.1:64321/dd.xml"));

TEST(SonyDescriptorURL, AddressPolicy)
{
    const struct {
        const char* url;
        bool accepted;
    } cases[] = {
        {"http://192.168.122.1/dd.xml", true},
        {"http://10.0.0.5/dd.xml", true},
        {"https://172.31.255.1/x.xml", true},
        {"http://169.254.10.20:8080/dd.xml", true},
        {"http://ilce-7m4.local/dd.xml", true},
        {"http://Camera-1.Studio.LOCAL/dd.xml", true},
        {"http://[fd00::2]/dd.xml", true},
        {"http://[fe80::1]:64321/dd.xml", true},
        {"http://172.32.0.1/dd.xml", false},
        {"http://172.15.0.1/dd.xml", false},
        {"http://127.0.0.1/dd.xml", false},
        {"http://8.8.8.8/dd.xml", false},
        {"http://camera.example.com/dd.xml", false},
        {"http://[::1]/dd.xml", false},
        {"http://[::ffff:192.168.1.2]/dd.xml", false},
        {"HTTP://192.168.122.1/dd.xml", false},
        {"Https://192.168.122.1/dd.xml", false},
        {"ftp://192.168.122.1/dd.xml", false},
        {"http://user@192.168.122.1/dd.xml", false},
        {"http://user:secret@192.168.122.1/dd.xml", false},
        {"http://@192.168.122.1/dd.xml", false},
        {"http://192.168.122.1/dd.xml?", false},
        {"http://192.168.122.1/dd.xml?a=1", false},
        {"http://192.168.122.1/dd.xml#", false},
        {"http://192.168.122.1/dd.xml#top", false},
        {"http://192.168.122.1/", false},
        {"http://192.168.122.1", false},
        {"http://192.168.122.1/a/../dd.xml", false},
        {"http://192.168.122.1/./dd.xml", false},
        {"http://192.168.122.1/a/%2e%2e/dd.xml", false},
        {"http://192.168.122.1/a/%2E/dd.xml", false},
        {"http://192.168.122.1/a%5Cdd.xml", false},
        {"http://192.168.122.1/dd%01.xml", false},
        {"http://192.168.122.1/dd%E2%80%8B.xml", false},
        {"http://192.168.122.1:0/dd.xml", false},
        {"http://192.168.122.1:65535/dd.xml", true},
        {"http://192.168.122.1:65536/dd.xml", false},
        {"http://a..local/dd.xml", false},
        {"http://.local/dd.xml", false},
        {"http://-cam.local/dd.xml", false},
        {"http://cam-.local/dd.xml", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const QString url = QString::fromUtf8(c.url);
        if (c.accepted)
            EXPECT_NO_THROW(validateSonyDescriptorURL(url));
        else
            EXPECT_TRUE(throwsKind([&] { validateSonyDescriptorURL(url); }, Kind::invalidAddress));
    }

    // Path length: 2048 bytes pass, 2049 do not.
    const QString base = QStringLiteral("http://10.0.0.5/");
    EXPECT_NO_THROW(validateSonyDescriptorURL(QString(base + QString(2047, QLatin1Char('a')))));
    EXPECT_TRUE(throwsKind([&] { validateSonyDescriptorURL(QString(base + QString(2048, QLatin1Char('a')))); },
                           Kind::invalidAddress));
}

TEST(SonyDescriptorURL, HostRule)
{
    const QString label63(63, QLatin1Char('a'));
    const QString longName = QStringList(4, label63).join(QLatin1Char('.')) + QStringLiteral(".local"); // 261 bytes
    const QString name253 = label63 + QLatin1Char('.') + label63 + QLatin1Char('.') + label63 + QLatin1Char('.')
        + QString(55, QLatin1Char('b')) + QStringLiteral(".local");
    ASSERT_EQ(name253.size(), 253);
    const struct {
        QString host;
        bool accepted;
    } cases[] = {
        {QStringLiteral("fe80::1%en0"), true},
        {QStringLiteral("[fe80::1]"), true},
        {QStringLiteral("[FE80::1%eth0]"), true},
        {QStringLiteral("fd00::2"), true},
        {QStringLiteral("fc12::9"), true},
        {QStringLiteral("febf::1"), true},
        {QStringLiteral("::1"), false},
        {QStringLiteral("fec0::1"), false},
        {QStringLiteral("::ffff:192.168.1.2"), false},
        {QStringLiteral("2001:db8::1"), false},
        {QStringLiteral("fe80::1%"), false},
        {QStringLiteral("fe80::1%") + QString(21, QLatin1Char('a')), false},
        {QStringLiteral("fe80::1%") + QString(20, QLatin1Char('a')), true},
        {QStringLiteral("fe80::1%en.0"), false},
        {QStringLiteral("fe80::1%a%b"), false},
        {QStringLiteral("10.255.255.255"), true},
        {QStringLiteral("192.169.0.1"), false},
        {QStringLiteral("169.255.0.1"), false},
        {QStringLiteral("0.0.0.0"), false},
        {QStringLiteral("cam.local"), true},
        {QStringLiteral("CAM.LOCAL"), true},
        {QStringLiteral("a.b-c.local"), true},
        {QStringLiteral("local"), false},
        {QStringLiteral(".local"), false},
        {QStringLiteral("a..local"), false},
        {label63 + QStringLiteral(".local"), true},
        {label63 + QStringLiteral("a.local"), false},
        {QStringLiteral("-a.local"), false},
        {QStringLiteral("a-.local"), false},
        {QStringLiteral("caf\u00e9.local"), false},
        {QStringLiteral("cam_1.local"), false},
        {name253, true},
        {longName, false},
        {QStringLiteral("camera.lan"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        EXPECT_EQ(isLocalNetworkHost(c.host), c.accepted);
    }
}

TEST(SonyDescriptorURL, ControlCharacters)
{
    EXPECT_FALSE(containsControlCharacters(QString()));
    EXPECT_FALSE(containsControlCharacters(QStringLiteral("ILCE-7M4 \u00e9\U0001F600")));
    for (const char16_t c : {u'\t', u'\n', u'\x7f', u'\x85', u'\u200b', u'\u202e', u'\ufeff'})
        EXPECT_TRUE(containsControlCharacters(QStringLiteral("a") + QChar(c) + QStringLiteral("b"))) << int(c);
}

// ---- XML reader ------------------------------------------------------------------

QByteArray nested(int depth)
{
    QByteArray open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<e>";
        close.prepend("</e>");
    }
    return "<root>" + open.mid(3) + close.left(close.size() - 4) + "</root>";
}

QByteArray siblings(int count)
{
    QByteArray body;
    for (int i = 1; i < count; ++i)
        body += "<e/>";
    return "<root>" + body + "</root>";
}

QByteArray withAttributes(int count)
{
    QByteArray attributes;
    for (int i = 0; i < count; ++i)
        attributes += " a" + QByteArray::number(i) + "=\"x\"";
    return "<root><e" + attributes + "/></root>";
}

// ASCII `text` as UTF-16 of either byte order, without a byte-order mark.
QByteArray utf16(const char* text, bool bigEndian)
{
    QByteArray bytes;
    for (const char* c = text; *c; ++c)
        bytes += bigEndian ? QByteArray(1, '\0') + *c : QByteArray(1, *c) + '\0';
    return bytes;
}

TEST(SonyXMLDocument, LimitsAtAndOverTheirBounds)
{
    const QByteArray textAt = "<root><e>" + QByteArray(8192, 'x') + "</e></root>";
    const QByteArray textOver = "<root><e>" + QByteArray(8192, 'x') + "y</e></root>";
    // Text in several pieces (an entity reference splits it) counts as a total.
    const QByteArray piecesOver = "<root><e>" + QByteArray(4096, 'x') + "&amp;" + QByteArray(4096, 'x') + "</e></root>";
    const QByteArray sizeAt = "<root><!--" + QByteArray(131072 - 20, 'x') + "--></root>";
    const struct {
        const char* name;
        QByteArray document;
        bool accepted;
    } cases[] = {
        {"2048 elements", siblings(2048), true},
        {"2049 elements", siblings(2049), false},
        {"24 open", nested(24), true},
        {"25 open", nested(25), false},
        {"name of 128", "<root><" + QByteArray(128, 'n') + "/></root>", true},
        {"name of 129", "<root><" + QByteArray(129, 'n') + "/></root>", false},
        {"32 attributes", withAttributes(32), true},
        {"33 attributes", withAttributes(33), false},
        {"text of 8192 bytes", textAt, true},
        {"text of 8193 bytes", textOver, false},
        {"text pieces over 8192", piecesOver, false},
        {"131072 bytes", sizeAt, true},
        {"131073 bytes", sizeAt + " ", false},
        {"empty", QByteArray(), false},
        {"DOCTYPE", "<!DOCTYPE root><root/>", false},
        {"doctype in lower case", "<!doctype root><root/>", false},
        {"ENTITY in a comment", "<root><!-- <!eNtItY x 'y'> --></root>", false},
        {"not UTF-8 or UTF-16", "<root>\xff\xfe\xfd</root>", false},
        {"second top-level element", "<root/><root/>", false},
        {"unclosed", "<root><e></root>", false},
        {"wrong root", "<scpd/>", false},
        {"undeclared entity", "<root>&ext;</root>", false},
        {"UTF-16 with BOM", QByteArray("\xff\xfe", 2) + QByteArray(reinterpret_cast<const char*>(u"<root/>"), 14), true},
        // Without a byte-order mark, UTF-16 passes as UTF-8 with zero bytes;
        // a comment hides the markup from the parser, so only the screen can
        // refuse it.
        {"UTF-16LE without BOM", utf16("<root/>", false), true},
        {"UTF-16BE without BOM", utf16("<root/>", true), true},
        {"ENTITY in a comment, UTF-16LE without BOM", utf16("<root><!-- <!ENTITY x 'y'> --></root>", false), false},
        {"DOCTYPE in a comment, UTF-16BE without BOM", utf16("<root><!-- <!doctype x> --></root>", true), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted)
            EXPECT_NO_THROW(parseSonyXML(c.document, QStringLiteral("root")));
        else
            EXPECT_TRUE(throwsKind([&] { parseSonyXML(c.document, QStringLiteral("root")); }, Kind::invalidDescriptor));
    }
}

TEST(SonyXMLDocument, TreeTextAndFieldRules)
{
    const auto root = parseSonyXML(
        "<p:root xmlns:p=\"urn:x\"><p:a> one <![CDATA[cdata]]>two </p:a><b><c/></b><d><![CDATA[only]]></d>"
        "<dup>1</dup><dup>2</dup><ctl>a&#x200B;b</ctl><long>" + QByteArray(2049, 'x') + "</long></p:root>",
        QStringLiteral("root"));
    EXPECT_EQ(root->children.size(), 7u);
    EXPECT_EQ(root->childText(QStringLiteral("a"), true), QStringLiteral("one two"));
    EXPECT_EQ(root->childText(QStringLiteral("missing"), false), std::nullopt);
    const struct {
        const char* name;
        bool required;
    } refused[] = {
        {"missing", true}, {"b", false}, {"d", false}, {"dup", false}, {"ctl", true}, {"long", false},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsKind([&] { root->childText(QString::fromLatin1(c.name), c.required); }, Kind::invalidDescriptor));
    }
    EXPECT_TRUE(throwsKind([&] { root->child(QStringLiteral("dup"), false); }, Kind::invalidDescriptor));
}

TEST(SonyXMLDocument, SameOriginAndVersionTexts)
{
    const auto same = [](const char* a, const char* b) { return isSameOrigin(QUrl(QString::fromLatin1(a)), QUrl(QString::fromLatin1(b))); };
    EXPECT_TRUE(same("http://10.0.0.1:80/a", "http://10.0.0.1/b"));
    EXPECT_TRUE(same("https://10.0.0.1:443/a", "https://10.0.0.1/b"));
    EXPECT_TRUE(same("http://Cam.local/a", "http://cam.local/b"));
    EXPECT_FALSE(same("https://10.0.0.1/a", "http://10.0.0.1:443/b"));
    EXPECT_FALSE(same("http://10.0.0.1/a", "http://10.0.0.2/a"));
    EXPECT_FALSE(same("http://10.0.0.1:8080/a", "http://10.0.0.1/a"));

    for (const char* text : {"3", "1.10", "3.00", "12345678901234567890"})
        EXPECT_TRUE(isSonyVersionString(QString::fromLatin1(text))) << text;
    for (const char* text : {"", "3.", ".3", "v3", "3..0", "3.0a", " 3", "123456789012345678901"})
        EXPECT_FALSE(isSonyVersionString(QString::fromLatin1(text))) << text;
}

// ---- device description and camera ---------------------------------------------

TEST(SonyDeviceDescription, ReadsTheFixture)
{
    const SonyDeviceDescription description =
        SonyDeviceDescription::fromDocument(fixture("device-description.xml"), descriptorURL);
    EXPECT_EQ(description.id, QStringLiteral("uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4"));
    EXPECT_EQ(description.name, QStringLiteral("ILCE-7M4"));
    EXPECT_EQ(description.descriptorURL, descriptorURL);
    EXPECT_EQ(description.serviceURL, QUrl(QStringLiteral("http://192.168.122.1:64321/DigitalImagingDesc.xml")));
}

TEST(SonyDeviceDescription, RefusesMutations)
{
    const QByteArray good = fixture("device-description.xml");
    const QByteArray service = "<service>\n        <serviceType>urn:schemas-sony-com:service:DigitalImaging:1</serviceType>"
                               "<SCPDURL>/other.xml</SCPDURL></service>";
    const struct {
        const char* name;
        QByteArray document;
        std::optional<Kind> kind; // nothing: accepted
    } cases[] = {
        {"manufacturer in another case", replaced(good, "Sony Corporation", "SONY"), std::nullopt},
        {"foreign manufacturer", replaced(good, "Sony Corporation", "Other Corporation"), Kind::invalidDescriptor},
        {"foreign model", replaced(good, "<modelName>ILCE-7M4", "<modelName>ILCE-7M3"), Kind::invalidDescriptor},
        {"generic model", replaced(good, "<modelName>ILCE-7M4", "<modelName>SonyImagingDevice"), std::nullopt},
        {"friendlyName of 128 bytes", replaced(good, "  ILCE-7M4  ", QByteArray(128, 'n')), std::nullopt},
        {"friendlyName of 129 bytes", replaced(good, "  ILCE-7M4  ", QByteArray(129, 'n')), Kind::invalidDescriptor},
        {"UDN without prefix", replaced(good, "UUID:0000", "0000"), Kind::invalidDescriptor},
        {"UDN with a short UUID", replaced(good, "E0B3D1A2B3C4<", "E0B3D1A2B3<"), Kind::invalidDescriptor},
        {"two UDN", replaced(good, "<serviceList>", "<UDN>uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4</UDN><serviceList>"),
         Kind::invalidDescriptor},
        {"two devices", replaced(good, "</device>", "</device><device/>"), Kind::invalidDescriptor},
        {"second DigitalImaging service", replaced(good, "<av:notAService>", service + "<av:notAService>"),
         Kind::invalidDescriptor},
        {"no DigitalImaging service",
         replaced(good, "urn:schemas-sony-com:service:DigitalImaging:1", "urn:schemas-sony-com:service:Other:1"),
         Kind::invalidDescriptor},
        {"service without SCPDURL", replaced(good, "<SCPDURL>/DigitalImagingDesc.xml</SCPDURL>", ""),
         Kind::invalidDescriptor},
        {"cross-origin SCPDURL",
         replaced(good, "/DigitalImagingDesc.xml", "http://192.168.122.2:64321/DigitalImagingDesc.xml"),
         Kind::invalidDescriptor},
        {"SCPDURL on another port", replaced(good, "/DigitalImagingDesc.xml", "http://192.168.122.1:80/d.xml"),
         Kind::invalidDescriptor},
        {"absolute SCPDURL on the same origin",
         replaced(good, "/DigitalImagingDesc.xml", "http://192.168.122.1:64321/d.xml"), std::nullopt},
        {"SCPDURL with a backslash", replaced(good, "/DigitalImagingDesc.xml", "/x%5Cd.xml"), Kind::invalidAddress},
        {"SCPDURL with a query", replaced(good, "/DigitalImagingDesc.xml", "/d.xml?x=1"), Kind::invalidAddress},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.kind)
            EXPECT_NO_THROW(SonyDeviceDescription::fromDocument(c.document, descriptorURL));
        else
            EXPECT_TRUE(throwsKind([&] { SonyDeviceDescription::fromDocument(c.document, descriptorURL); }, *c.kind));
    }
    EXPECT_TRUE(throwsKind(
        [&] { SonyDeviceDescription::fromDocument(good, QUrl(QStringLiteral("http://127.0.0.1/dd.xml"))); },
        Kind::invalidAddress));
}

SonyDeviceDescription description()
{
    return SonyDeviceDescription::fromDocument(fixture("device-description.xml"), descriptorURL);
}

TEST(SonyDiscoveredCamera, ReadsTheServiceDocument)
{
    const SonyDiscoveredCamera camera = SonyDiscoveredCamera::fromDocument(description(), fixture("digital-imaging.xml"));
    SonyDiscoveredCamera expected;
    expected.id = QStringLiteral("uuid:0000c0de-0010-1000-8000-e0b3d1a2b3c4");
    expected.name = QStringLiteral("ILCE-7M4");
    expected.host = QStringLiteral("192.168.122.1");
    expected.descriptorURL = descriptorURL;
    expected.firmwareVersion = QStringLiteral("2.01");
    expected.serverVersion = QStringLiteral("3.00");
    expected.ptpVersion = QStringLiteral("3.00");
    expected.requiresPairing = true;
    expected.requiresSSH = true;
    expected.supportsRemoteControl = true;
    // The media-server word fills contents transfer, the contents-transfer word combined transfer.
    expected.supportsContentsTransfer = true;
    expected.supportsCombinedTransfer = false;
    EXPECT_EQ(camera, expected);
}

TEST(SonyDiscoveredCamera, ServiceDocumentMutations)
{
    const QByteArray good = fixture("digital-imaging.xml");
    const struct {
        const char* name;
        QByteArray document;
        std::optional<Kind> kind;
        std::function<bool(const SonyDiscoveredCamera&)> check;
    } cases[] = {
        {"other model", replaced(good, ">ILCE-7M4<", ">ILCE-7M3<"), Kind::unsupportedCamera, {}},
        {"bad firmware text", replaced(good, ">2.01<", ">2.01b<"), Kind::unsupportedCamera, {}},
        {"server 2.10", replaced(good, "<X_ServerVersion>3.00", "<X_ServerVersion>2.10"), Kind::unsupportedCamera, {}},
        {"server 3.0.1", replaced(good, "<X_ServerVersion>3.00", "<X_ServerVersion>3.0.1"), Kind::unsupportedCamera, {}},
        {"server 3", replaced(good, "<X_ServerVersion>3.00", "<X_ServerVersion>3"), std::nullopt, {}},
        {"server 10.5", replaced(good, "<X_ServerVersion>3.00", "<X_ServerVersion>10.5"), std::nullopt, {}},
        {"PTP 3.00;2.00", replaced(good, "2.00, 3.00", "3.00;2.00"), std::nullopt, {}},
        {"PTP 3.00 alone", replaced(good, "2.00, 3.00", "3.00"), std::nullopt, {}},
        {"PTP 3.0", replaced(good, "2.00, 3.00", "3.0"), Kind::unsupportedCamera, {}},
        {"PTP 3.000", replaced(good, "2.00, 3.00", "2.00 3.000"), Kind::unsupportedCamera, {}},
        {"pairing Unnecessary", replaced(good, ">Necessary<", ">Unnecessary<"), std::nullopt,
         [](const SonyDiscoveredCamera& c) { return !c.requiresPairing; }},
        {"pairing in lower case", replaced(good, ">Necessary<", ">necessary<"), Kind::invalidDescriptor, {}},
        {"no connection info",
         replaced(good, "<X_ConnectionInfo>\n      <X_SSH_Support>Enable</X_SSH_Support>\n    </X_ConnectionInfo>", ""),
         std::nullopt, [](const SonyDiscoveredCamera& c) { return !c.requiresSSH.has_value(); }},
        {"SSH word unknown", replaced(good, "<X_SSH_Support>Enable", "<X_SSH_Support>Yes"), Kind::invalidDescriptor, {}},
        {"remote control absent",
         replaced(good, "<X_PTP_RemoteControlSupport>Enable</X_PTP_RemoteControlSupport>", ""), std::nullopt,
         [](const SonyDiscoveredCamera& c) { return !c.supportsRemoteControl; }},
        {"media server word unknown", replaced(good, "<X_PTP_MediaServerSupport>Enable", "<X_PTP_MediaServerSupport>On"),
         Kind::invalidDescriptor, {}},
        {"two model names", replaced(good, "<X_FirmwareVersion>", "<X_ModelName>ILCE-7M4</X_ModelName><X_FirmwareVersion>"),
         Kind::invalidDescriptor, {}},
        {"wrong root", replaced(replaced(good, "<scpd ", "<root "), "</scpd>", "</root>"), Kind::invalidDescriptor, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind) {
            EXPECT_TRUE(throwsKind([&] { SonyDiscoveredCamera::fromDocument(description(), c.document); }, *c.kind));
            continue;
        }
        const SonyDiscoveredCamera camera = SonyDiscoveredCamera::fromDocument(description(), c.document);
        if (c.check) {
            EXPECT_TRUE(c.check(camera));
        }
    }

    SonyDeviceDescription crossOrigin = description();
    crossOrigin.serviceURL = QUrl(QStringLiteral("http://192.168.122.2:64321/DigitalImagingDesc.xml"));
    EXPECT_TRUE(throwsKind([&] { SonyDiscoveredCamera::fromDocument(crossOrigin, good); }, Kind::invalidDescriptor));
    SonyDeviceDescription publicAddress = description();
    publicAddress.descriptorURL = QUrl(QStringLiteral("http://8.8.8.8/dd.xml"));
    EXPECT_TRUE(throwsKind([&] { SonyDiscoveredCamera::fromDocument(publicAddress, good); }, Kind::invalidAddress));
}

TEST(SonyDiscoveredCamera, UsbServiceDocument)
{
    const QByteArray good = fixture("digital-imaging.xml");
    EXPECT_FALSE(parseSonyDigitalImagingInfo(good));
    EXPECT_TRUE(parseSonyDigitalImagingInfo(replaced(good, "<X_PTP_ContentsTransferSupport>Disable",
                                                     "<X_PTP_ContentsTransferSupport>Enable")));
    EXPECT_FALSE(parseSonyDigitalImagingInfo(
        replaced(good, "<X_PTP_ContentsTransferSupport>Disable</X_PTP_ContentsTransferSupport>", "")));
    // Model and server version are not read on this path.
    EXPECT_FALSE(parseSonyDigitalImagingInfo(replaced(good, "<X_ServerVersion>3.00", "<X_ServerVersion>1.0")));
    const struct {
        const char* name;
        QByteArray document;
        Kind kind;
    } cases[] = {
        {"no remote control", replaced(good, "<X_PTP_RemoteControlSupport>Enable</X_PTP_RemoteControlSupport>", ""),
         Kind::unsupportedProtocol},
        {"remote control disabled", replaced(good, "<X_PTP_RemoteControlSupport>Enable", "<X_PTP_RemoteControlSupport>Disable"),
         Kind::unsupportedProtocol},
        {"remote control word unknown", replaced(good, "<X_PTP_RemoteControlSupport>Enable", "<X_PTP_RemoteControlSupport>enable"),
         Kind::invalidDescriptor},
        {"no PTP 3", replaced(good, "2.00, 3.00", "2.00"), Kind::unsupportedProtocol},
        {"transfer word unknown", replaced(good, "<X_PTP_ContentsTransferSupport>Disable", "<X_PTP_ContentsTransferSupport>No"),
         Kind::invalidDescriptor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(throwsKind([&] { parseSonyDigitalImagingInfo(c.document); }, c.kind));
    }
}

// ---- fetch -------------------------------------------------------------------------

TEST(SonyDescriptorFetch, AnswersOfAnHttpServer)
{
    HttpFixtureServer server;
    ASSERT_TRUE(server.listen());
    const QByteArray body = fixture("device-description.xml");
    const QByteArray capBody(sonyDescriptorMaximumBytes, 'x');
    server.setAnswer("/dd.xml", {HttpFixtureServer::ok(body)});
    server.setAnswer("/chunked.xml", {HttpFixtureServer::chunked(body, 7)});
    server.setAnswer("/cap.xml", {HttpFixtureServer::ok(capBody)});
    server.setAnswer("/moved.xml", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /dd.xml\r\nContent-Length: 0\r\n\r\n"});
    server.setAnswer("/found.xml", {"HTTP/1.1 302 Found\r\nLocation: /dd.xml\r\nContent-Length: 0\r\n\r\n"});
    server.setAnswer("/declared-over.xml",
                     {"HTTP/1.1 200 OK\r\nContent-Length: 131073\r\n\r\n" + QByteArray(1000, 'x'), true});
    server.setAnswer("/undeclared-over.xml",
                     {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(sonyDescriptorMaximumBytes + 1, 'x')});
    server.setAnswer("/chunked-over.xml", {HttpFixtureServer::chunked(QByteArray(sonyDescriptorMaximumBytes + 1, 'x'), 3)});
    server.setAnswer("/slow.xml", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part", true});
    server.setAnswer("/silent.xml", {QByteArray(), true});
    server.setAnswer("/not-http.xml", {"SSH-2.0-OpenSSH\r\n"});
    // A gzip bomb: 1 MiB of text in about a kilobyte, sent compressed although
    // no compression was asked for. It comes back as the bytes sent, never
    // inflated behind the size bound.
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")});
    ASSERT_TRUE(gzip.waitForStarted());
    gzip.write("<root>" + QByteArray(1 << 20, 'x') + "</root>");
    gzip.closeWriteChannel();
    ASSERT_TRUE(gzip.waitForFinished());
    const QByteArray bomb = gzip.readAllStandardOutput();
    ASSERT_LT(bomb.size(), 4096);
    server.setAnswer("/bomb.xml", {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: "
                                   + QByteArray::number(bomb.size()) + "\r\n\r\n" + bomb});

    // Framings a server may use, and ones no reader should accept.
    const QByteArray length = QByteArray::number(body.size());
    server.setAnswer("/to-close.xml", {"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + body});
    server.setAnswer("/empty.xml", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    server.setAnswer("/interim.xml", {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200\nContent-Length: " + length
                                      + "\n\n" + body});
    server.setAnswer("/extensions.xml", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                         + QByteArray::number(body.size(), 16) + " ;name=value\r\n" + body
                                         + "\r\n0\r\nTrailer: x\r\n\r\n"});
    server.setAnswer("/both-framings.xml", {"HTTP/1.1 200 OK\r\nContent-Length: " + length
                                            + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n0\r\n\r\n"});
    server.setAnswer("/coded.xml", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"});
    server.setAnswer("/bad-chunk.xml", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"});
    server.setAnswer("/cut-chunk.xml", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"});
    server.setAnswer("/cut-short.xml", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part"});
    server.setAnswer("/two-lengths.xml", {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"});
    server.setAnswer("/signed-length.xml", {"HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc"});
    server.setAnswer("/long-head.xml", {"HTTP/1.1 200 OK\r\nX: " + QByteArray(40000, 'x') + "\r\nContent-Length: 0\r\n\r\n"});
    server.setAnswer("/many-headers.xml", {"HTTP/1.1 200 OK\r\n" + QByteArray("X: y\r\n").repeated(8000)
                                           + "Content-Length: 0\r\n\r\n"});
    server.setAnswer("/folded.xml", {"HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n"});
    server.setAnswer("/switching.xml", {"HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
    server.setAnswer("/not-found.xml", {"HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"});

    // Only the headers the fetch may send; any other request gets a 400.
    server.requireExactHeaders({{"host", "127.0.0.1:" + QByteArray::number(server.port())},
                                {"accept", "text/xml, application/xml"},
                                {"accept-encoding", "identity"},
                                {"connection", "close"}});

    const struct {
        const char* path;
        std::optional<QByteArray> body; // nothing: invalidDescriptor
    } cases[] = {
        {"/dd.xml", body},
        {"/chunked.xml", body},
        {"/cap.xml", capBody},
        {"/to-close.xml", body},
        {"/empty.xml", QByteArray()},
        {"/interim.xml", body},
        {"/extensions.xml", body},
        {"/bomb.xml", bomb},
        {"/missing.xml", std::nullopt},
        {"/not-found.xml", std::nullopt},
        {"/moved.xml", std::nullopt},
        {"/found.xml", std::nullopt},
        {"/switching.xml", std::nullopt},
        {"/declared-over.xml", std::nullopt},
        {"/undeclared-over.xml", std::nullopt},
        {"/chunked-over.xml", std::nullopt},
        {"/both-framings.xml", std::nullopt},
        {"/coded.xml", std::nullopt},
        {"/bad-chunk.xml", std::nullopt},
        {"/cut-chunk.xml", std::nullopt},
        {"/cut-short.xml", std::nullopt},
        {"/two-lengths.xml", std::nullopt},
        {"/signed-length.xml", std::nullopt},
        {"/long-head.xml", std::nullopt},
        {"/many-headers.xml", std::nullopt},
        {"/folded.xml", std::nullopt},
        {"/slow.xml", std::nullopt},
        {"/silent.xml", std::nullopt},
        {"/not-http.xml", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const QUrl url(server.url(QString::fromLatin1(c.path)));
        if (c.body) {
            EXPECT_EQ(runTask(fetchSonyDescriptor(url, 5.0)), *c.body);
        } else {
            EXPECT_TRUE(throwsKind([&] { runTask(fetchSonyDescriptor(url, 0.5)); }, Kind::invalidDescriptor));
        }
    }
    // Every request carried exactly the allowed headers, and each path was
    // asked once: nothing retried, no redirect followed.
    EXPECT_EQ(server.refusedRequests(), 0);
    ASSERT_EQ(server.requests().size(), qsizetype(std::size(cases)));
    for (qsizetype i = 0; i < server.requests().size(); ++i)
        EXPECT_TRUE(server.requests()[i].startsWith(QByteArray("GET ") + cases[i].path + " HTTP/1.1\r\n"))
            << server.requests()[i].constData();
}

// Starts an outside server and returns the port it announces on its output
// (the last number of the first line matching `banner`), or 0.
quint16 startOutsideServer(QProcess& server, const QString& program, const QStringList& arguments,
                           const QString& folder, const QRegularExpression& banner)
{
    server.setProcessChannelMode(QProcess::MergedChannels);
    server.setWorkingDirectory(folder);
    server.start(program, arguments);
    if (!server.waitForStarted(5000))
        return 0;
    QByteArray output;
    QRegularExpressionMatch match;
    const bool announced = kavro::testing::spinUntil([&] {
        output += server.readAll();
        match = banner.match(QString::fromUtf8(output));
        return match.hasMatch() || server.state() == QProcess::NotRunning;
    }, std::chrono::seconds(60));
    EXPECT_TRUE(announced && match.hasMatch()) << output.constData();
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

TEST(SonyDescriptorFetch, FromARealHttpServer)
{
    // Python's own HTTP server, serving the fixture folder on loopback. The
    // stock request handler; the server skips the reverse name lookup of its
    // address, which would stall where no resolver answers.
    static const char script[] = R"(
import functools, http.server, socketserver
class Server(http.server.ThreadingHTTPServer):
    def server_bind(self):
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory='.')
with Server(('127.0.0.1', 0), handler) as httpd:
    print('port', httpd.server_address[1], flush=True)
    httpd.serve_forever()
)";
    QProcess server;
    const quint16 port = startOutsideServer(server, QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script)},
                                            QStringLiteral(KAVRO_TEST_DATA_DIR),
                                            QRegularExpression(QStringLiteral("port (\\d+)")));
    ASSERT_NE(port, 0);
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port);

    // Generous deadlines: Python starts and answers slowly on a loaded machine.
    EXPECT_EQ(runTask(fetchSonyDescriptor(QUrl(base + QStringLiteral("device-description.xml")), 30.0),
                      std::chrono::seconds(40)),
              fixture("device-description.xml"));
    EXPECT_TRUE(throwsKind([&] { runTask(fetchSonyDescriptor(QUrl(base + QStringLiteral("missing.xml")), 30.0),
                                         std::chrono::seconds(40)); },
                           Kind::invalidDescriptor));
    server.kill();
    server.waitForFinished(5000);
}

TEST(SonyDescriptorFetch, OverTlsFromOpenSSL)
{
    // OpenSSL's test server in its web mode (an HTTP/1.0 answer that runs to
    // the close) with a certificate made for 127.0.0.1.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess make;
    make.setWorkingDirectory(folder.path());
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(QStringLiteral("openssl"),
               {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                QStringLiteral("-keyout"), QStringLiteral("key.pem"), QStringLiteral("-out"), QStringLiteral("cert.pem"),
                QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")});
    ASSERT_TRUE(make.waitForFinished(60000) && make.exitCode() == 0) << make.readAll().constData();
    ASSERT_TRUE(QFile::copy(QStringLiteral(KAVRO_TEST_DATA_DIR "/device-description.xml"),
                            folder.filePath(QStringLiteral("dd.xml"))));

    QProcess server;
    const quint16 port = startOutsideServer(
        server, QStringLiteral("openssl"),
        {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:0"), QStringLiteral("-WWW"),
         QStringLiteral("-cert"), QStringLiteral("cert.pem"), QStringLiteral("-key"), QStringLiteral("key.pem")},
        folder.path(), QRegularExpression(QStringLiteral("ACCEPT [^\\n]*:(\\d+)")));
    ASSERT_NE(port, 0);
    const QUrl url(QStringLiteral("https://127.0.0.1:%1/dd.xml").arg(port));

    // A certificate the system does not trust is refused.
    EXPECT_TRUE(throwsKind([&] { runTask(fetchSonyDescriptor(url, 30.0), std::chrono::seconds(40)); },
                           Kind::invalidDescriptor));
    // Trusted, the document arrives whole.
    const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
    QSslConfiguration trusting = saved;
    trusting.addCaCertificates(QSslCertificate::fromPath(folder.filePath(QStringLiteral("cert.pem"))));
    QSslConfiguration::setDefaultConfiguration(trusting);
    EXPECT_EQ(runTask(fetchSonyDescriptor(url, 30.0), std::chrono::seconds(40)), fixture("device-description.xml"));
    QSslConfiguration::setDefaultConfiguration(saved);
    server.kill();
    server.waitForFinished(5000);
}

TEST(SonyDescriptorFetch, Cancellation)
{
    HttpFixtureServer server;
    ASSERT_TRUE(server.listen());
    server.setAnswer("/slow.xml", {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true});
    const QUrl url(server.url(QStringLiteral("/slow.xml")));

    CancellationToken already;
    already.cancel();
    EXPECT_THROW(runTask(fetchSonyDescriptor(url, 5.0, already)), CancellationError);

    CancellationToken token;
    QTimer::singleShot(100, [token] { token.cancel(); });
    EXPECT_TRUE(throwsKind([&] { runTask(fetchSonyDescriptor(url, 5.0, token)); }, Kind::closed));

    // A request cancelled before it starts completes at once with closed.
    SonyDescriptorRequest request(url, 5.0);
    request.cancel();
    std::optional<SonyIOGate<QByteArray>::Outcome> outcome;
    request.start([&](SonyIOGate<QByteArray>::Outcome o) { outcome = std::move(o); });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(throwsKind([&] { std::rethrow_exception(std::get<1>(*outcome)); }, Kind::closed));
}

} // namespace
} // namespace kavro
