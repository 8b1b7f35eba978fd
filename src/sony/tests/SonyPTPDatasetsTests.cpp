/*
 * Checks the Sony PTP dataset parsers against byte streams built by the simulator's dataset
 * builders, for both the values they read and the SonyCameraError kind each malformed input
 * raises. Each test fills a spec, encodes it, parses the bytes and compares fields. The refusal
 * tables run every case under SCOPED_TRACE through throwsKind, so a failure names its case and the
 * loop still goes on. The helpers oneMovie, uint16Property and importableMovie give one valid
 * baseline that a case changes by a single field, so that field alone decides the outcome. No
 * state is shared between tests.
 */
#include "sony/SonyPTPDatasets.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/PtpIpCameraSimulatorDatasets.h"

#include <gtest/gtest.h>

#include <functional>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using namespace ptpsim;

// The default builder output is the dataset the parser accepts. The checks pin the three strings
// exactly and show that the operation and event code lists are kept as collections that can be
// searched by code.
TEST(SonyPTPDeviceInfo, ReadsASonyA7IV)
{
    const SonyPTPDeviceInfo info(deviceInfoDataset());
    EXPECT_EQ(info.manufacturer, QStringLiteral("Sony Corporation"));
    EXPECT_EQ(info.model, QStringLiteral("ILCE-7M4"));
    EXPECT_EQ(info.version, QStringLiteral("3.01"));
    EXPECT_TRUE(info.operations.contains(0x9209));
    EXPECT_TRUE(info.events.contains(0xC203));
}

// Manufacturer matching ignores case, since "SONY" passes, but rejects another spelling. Model
// matching is exact in both length and case. The operation count has a hard ceiling: 8,192 entries
// pass and 8,193 fail.
TEST(SonyPTPDeviceInfo, RefusalsTable)
{
    DeviceInfoSpec capitals;
    capitals.manufacturer = QStringLiteral("SONY");
    EXPECT_NO_THROW(SonyPTPDeviceInfo{deviceInfoDataset(capitals)});

    DeviceInfoSpec otherMaker;
    otherMaker.manufacturer = QStringLiteral("Sony Corp.");
    DeviceInfoSpec longerModel;
    longerModel.model = QStringLiteral("ILCE-7M4A");
    DeviceInfoSpec lowerModel;
    lowerModel.model = QStringLiteral("ilce-7m4");
    DeviceInfoSpec tooManyOperations;
    // These are 8,193 copies of a single code. The no-throw check on 8,192 copies below shows that
    // repeated codes are not refused on their own, so only the count makes this case fail.
    tooManyOperations.operations = QList<quint16>(8'193, 0x1001);
    DeviceInfoSpec manyOperations;
    manyOperations.operations = QList<quint16>(8'192, 0x1001);
    EXPECT_NO_THROW(SonyPTPDeviceInfo{deviceInfoDataset(manyOperations)});

    // A byte appended to a valid dataset is reported as unsupportedCamera, while a dataset cut
    // short by one byte is reported as invalidDataset. Callers see two different kinds for length
    // errors in opposite directions.
    const QByteArray good = deviceInfoDataset();
    const struct {
        const char* label;
        QByteArray data;
        Kind kind;
    } cases[] = {
        {"one extra byte", good + QByteArray(1, '\0'), Kind::unsupportedCamera},
        {"other manufacturer", deviceInfoDataset(otherMaker), Kind::unsupportedCamera},
        {"longer model", deviceInfoDataset(longerModel), Kind::unsupportedCamera},
        {"model case", deviceInfoDataset(lowerModel), Kind::unsupportedCamera},
        {"8,193 operations", deviceInfoDataset(tooManyOperations), Kind::invalidDataset},
        {"truncated", good.left(good.size() - 1), Kind::invalidDataset},
        {"empty", QByteArray(), Kind::invalidDataset},
    };
    // SCOPED_TRACE attaches the label to any failure inside this iteration. throwsKind yields an
    // assertion result, so EXPECT_TRUE reports a mismatch without ending the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(throwsKind([&] { SonyPTPDeviceInfo{c.data}; }, c.kind));
    }
}

// Property and control codes are read into sets, so order and duplicates do not matter in the
// comparison. A third builder argument of 299 is refused as unsupportedProtocol. One byte too many
// or too few is refused as invalidDataset.
TEST(SonyExtendedDeviceInfo, VersionArraysAndTrailingBytes)
{
    const SonyExtendedDeviceInfo info = parseSonyExtendedDeviceInfo(extendedDeviceInfoDataset({0x5007, 0xD21D}, {0xD2C1}));
    EXPECT_EQ(info.properties, (QSet<quint16>{0x5007, 0xD21D}));
    EXPECT_EQ(info.controls, (QSet<quint16>{0xD2C1}));

    EXPECT_TRUE(throwsKind([] { parseSonyExtendedDeviceInfo(extendedDeviceInfoDataset({}, {}, 299)); },
                           Kind::unsupportedProtocol));
    EXPECT_TRUE(throwsKind([] { parseSonyExtendedDeviceInfo(extendedDeviceInfoDataset({1}, {2}) + QByteArray(1, 0)); },
                           Kind::invalidDataset));
    EXPECT_TRUE(throwsKind([] { parseSonyExtendedDeviceInfo(extendedDeviceInfoDataset({1}, {2}).chopped(1)); },
                           Kind::invalidDataset));
}

// The returned spec uses data type 0x0004 with a two-byte current value.
// SonyPTPProperty.UnsignedValue shows that this type reads as a little-endian 16-bit number, so
// 5600 here parses back as 5600.
PropertySpec uint16Property(quint16 code, quint16 value)
{
    PropertySpec property;
    property.code = code;
    property.dataType = 0x0004;
    property.currentValue = u16Value(value);
    return property;
}

// One property of each form is built: a range, an enumeration, a string and an array. The result
// is keyed by property code, so lookups below use the codes and not the list position.
TEST(SonyPropertyList, FormsAndValues)
{
    // The property count is a 64-bit field. A count of 0 with nothing after it yields an empty
    // result and is not treated as an error.
    EXPECT_TRUE(parseSonyPropertyList(PtpBytes().u64(0)).isEmpty());

    PropertySpec range = uint16Property(0xD20F, 5600);
    range.form = 1;
    range.range = {u16Value(2500), u16Value(9900), u16Value(100)};
    PropertySpec enumeration = uint16Property(0x5005, 2);
    enumeration.form = 2;
    enumeration.setValues = {u16Value(2), u16Value(4)};
    enumeration.getValues = {u16Value(2), u16Value(4), u16Value(0x8001)};
    PropertySpec text;
    text.code = 0xD2C8;
    text.dataType = 0xFFFF;
    text.currentValue = PtpBytes().str(QStringLiteral("A"));
    PropertySpec array;
    array.code = 0xD2C9;
    array.dataType = 0x4004;
    // The array value starts with a 32-bit element count of 2, followed by the elements 7 and 8.
    // The parser drops the count and keeps only the four element bytes, as the expectation at the
    // end of the test shows.
    array.currentValue = PtpBytes().u32(2).u16(7).u16(8);
    array.defaultValue = PtpBytes().u32(0);

    const auto properties = parseSonyPropertyList(propertyListDataset({range, enumeration, text, array}));
    ASSERT_EQ(properties.size(), 4);
    // A range-form property never fills setValues, even though the builder gave it minimum,
    // maximum and step values.
    EXPECT_TRUE(properties[0xD20F].setValues.isEmpty());
    EXPECT_EQ(properties[0xD20F].unsignedValue(), 5600u);
    // For the enumeration only the set list is compared. The get list holds an extra 0x8001 entry
    // that does not appear in setValues.
    EXPECT_EQ(properties[0x5005].setValues, (QList<QByteArray>{u16Value(2), u16Value(4)}));
    // A string value is kept as its encoded bytes, count byte included, and is not turned into
    // text.
    EXPECT_EQ(properties[0xD2C8].currentValue, hex("0241000000"));
    EXPECT_EQ(properties[0xD2C9].currentValue, hex("07000800"));
}

// Every case in the table must raise invalidDataset. An isEnabled value of 2 is still accepted, so
// the cut-off lies between 2 and 3.
TEST(SonyPropertyList, RefusalsTable)
{
    PropertySpec formThree = uint16Property(0x5007, 280);
    formThree.form = 3;
    PropertySpec enabledThree = uint16Property(0x5007, 280);
    enabledThree.isEnabled = 3;
    PropertySpec enabledTwo = uint16Property(0x5007, 280);
    enabledTwo.isEnabled = 2;
    EXPECT_NO_THROW(parseSonyPropertyList(propertyListDataset({enabledTwo})));
    PropertySpec badType = uint16Property(0x5007, 280);
    badType.dataType = 0x000B;

    // The raw-byte cases below avoid the builder so that count fields can lie. A count of 8,193 is
    // too large no matter how many bytes follow. A count of 3 has only 20 bytes behind it. A count
    // of 2^64−1 has nothing behind it. The hand-built enumeration entry declares 8,193 values.
    const QByteArray one = propertyListDataset({uint16Property(0x5007, 280)});
    const struct {
        const char* label;
        QByteArray data;
    } cases[] = {
        {"form flag 3", propertyListDataset({formThree})},
        {"duplicate code", propertyListDataset({uint16Property(0x5007, 1), uint16Property(0x5007, 2)})},
        {"isEnabled 3", propertyListDataset({enabledThree})},
        {"unknown data type", propertyListDataset({badType})},
        {"trailing byte", one + QByteArray(1, 0)},
        {"truncated", one.chopped(1)},
        {"count over 8,192", PtpBytes().u64(8'193).zeros(8'193 * 7)},
        {"count over the bytes left", PtpBytes().u64(3).zeros(20)},
        {"huge count", PtpBytes().u64(0xFFFFFFFFFFFFFFFFull)},
        {"enumeration over 8,192",
         PtpBytes().u64(1).u16(0x5005).u16(0x0002).u8(1).u8(1).u8(0).u8(0).u8(2).u16(8'193).zeros(8'193).u16(0)},
    };
    // The duplicate-code case shows that a second entry with the same code is refused rather than
    // overwriting the first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(throwsKind([&] { parseSonyPropertyList(c.data); }, Kind::invalidDataset));
    }
}

// unsignedValue gives an empty result for a signed type (0x0003) and for a value of nine bytes
// under type 0x0008. An empty value reads as 0. A two-byte value under type 0x0002 still decodes
// as little-endian, so 01 02 becomes 0x0201.
TEST(SonyPTPProperty, UnsignedValue)
{
    SonyPTPProperty property;
    property.dataType = 0x0004;
    property.currentValue = hex("3412");
    EXPECT_EQ(property.unsignedValue(), 0x1234u);
    property.dataType = 0x0003;
    EXPECT_FALSE(property.unsignedValue());
    property.dataType = 0x0008;
    property.currentValue = QByteArray(9, '\x01');
    EXPECT_FALSE(property.unsignedValue());
    property.currentValue = {};
    EXPECT_EQ(property.unsignedValue(), 0u);
    property.dataType = 0x0002;
    property.currentValue = hex("0102"); // width not compared with the type
    EXPECT_EQ(property.unsignedValue(), 0x0201u);
}

// A content-key dataset is a 32-bit count followed by exactly that many 8-byte keys. For a count
// of 2, only 16 following bytes pass; 15 and 17 both fail. The largest count accepted is 65,536. A
// two-byte input is too short to hold the count field.
TEST(SonyContentKeys, CountMatchesTheBytesExactly)
{
    EXPECT_EQ(parseSonyContentKeys(contentKeysDataset({5, 0xFFFFFFFFFFFFFFFFull})),
              (QList<quint64>{5, 0xFFFFFFFFFFFFFFFFull}));
    EXPECT_TRUE(parseSonyContentKeys(contentKeysDataset({})).isEmpty());
    EXPECT_TRUE(throwsKind([] { parseSonyContentKeys(PtpBytes().u32(2).zeros(17)); }, Kind::invalidDataset));
    EXPECT_TRUE(throwsKind([] { parseSonyContentKeys(PtpBytes().u32(2).zeros(15)); }, Kind::invalidDataset));
    EXPECT_TRUE(throwsKind([] { parseSonyContentKeys(PtpBytes().u32(65'537).zeros(65'537 * 8)); },
                           Kind::invalidDataset));
    EXPECT_EQ(parseSonyContentKeys(PtpBytes().u32(65'536).zeros(65'536 * 8)).size(), 65'536);
    EXPECT_TRUE(throwsKind([] { parseSonyContentKeys(hex("0100")); }, Kind::invalidDataset));
}

// The movie file's path ends in six NUL bytes and it carries 19 video values of 7. The metadata
// file has no video values. The fixed IDs, timestamps and extra block let tests compare parsed
// fields against known numbers.
ContentListSpec oneMovie()
{
    ContentFileSpec file;
    file.fileID = 3;
    file.path = QByteArrayLiteral("PRIVATE\\M4ROOT\\CLIP\\C0001.MP4") + QByteArray(6, '\0');
    file.video = QList<quint32>(19, 7);
    file.flagA = true;
    file.flagB = true;
    ContentFileSpec meta;
    meta.fileID = 4;
    meta.path = QByteArrayLiteral("PRIVATE/M4ROOT/CLIP/C0001M01.XML");
    ContentSpec content;
    content.contentID = 42;
    content.created = 1000;
    content.modified = 2000;
    content.extra = QByteArray(10, 'x');
    content.files = {file, meta};
    ContentListSpec list;
    list.contents = {content};
    return list;
}

TEST(SonyContentList, ReadsFilesInOrder)
{
    // The slot argument must match the slot in the dataset. The builder's default header gives the
    // dataTime and the 64-byte mediaID checked below.
    const SonyContentList list = parseSonyContentList(contentListDataset(oneMovie()), 1);
    EXPECT_EQ(list.dataTime, 0x0102030405060708ull);
    EXPECT_EQ(list.mediaID, QByteArray(64, 'M'));
    EXPECT_EQ(list.slot, 1u);
    ASSERT_EQ(list.files.size(), 2);
    const SonyContentFile& movie = list.files[0];
    EXPECT_EQ(movie.contentID, 42u);
    EXPECT_EQ(movie.fileID, 3);
    // The file name is the last component after the backslashes, with the trailing NULs gone.
    // filePath keeps the raw bytes, NULs included, as the comparison with the spec path shows.
    EXPECT_EQ(movie.fileName, QStringLiteral("C0001.MP4"));
    EXPECT_EQ(movie.filePath, oneMovie().contents[0].files[0].path);
    EXPECT_EQ(movie.video, QList<quint32>(19, 7));
    // The created and modified times come from the content record and are copied onto each of its
    // files.
    EXPECT_EQ(movie.created, 1000u);
    EXPECT_EQ(movie.modified, 2000u);
    EXPECT_FALSE(movie.isDummy);
    EXPECT_EQ(list.files[1].fileName, QStringLiteral("C0001M01.XML"));
    EXPECT_TRUE(list.files[1].video.isEmpty());

    ContentListSpec dummy = oneMovie();
    dummy.contents[0].dummy = true;
    // Marking the content as a dummy shows up as isDummy on its metadata file.
    EXPECT_TRUE(parseSonyContentList(contentListDataset(dummy), 1).files[1].isDummy);
}

// The header declares 5 contents but only one follows. The trailer begins with a record kind of 0,
// which ends the list early, so two files are returned. The zero fill after that marker must stay
// zero: setting its byte 20 to 1 makes the whole dataset invalid.
TEST(SonyContentList, EndMarkerEndsTheListEarly)
{
    ContentListSpec spec = oneMovie();
    spec.declaredCount = 5;
    spec.trailer = QByteArray(4 + 30, '\0'); // kind 0, then zero fill
    EXPECT_EQ(parseSonyContentList(contentListDataset(spec), 1).files.size(), 2);
    spec.trailer[20] = 1;
    EXPECT_TRUE(throwsKind([&] { parseSonyContentList(contentListDataset(spec), 1); }, Kind::invalidDataset));
}

TEST(SonyContentList, RefusalsTable)
{
    // The lambda takes the change by auto, so each case alters a fresh copy of oneMovie through
    // any callable and gets the encoded bytes back.
    auto with = [](auto change) {
        ContentListSpec spec = oneMovie();
        change(spec);
        return contentListDataset(spec);
    };
    // A version of 101 has its own kind, unsupportedContentVersion. Every other refusal in this
    // test is invalidDataset.
    EXPECT_TRUE(throwsKind([&] { parseSonyContentList(with([](ContentListSpec& s) { s.version = 101; }), 1); },
                           Kind::unsupportedContentVersion));
    // The table covers these refusals: a slot that differs from the one asked for; slot 3 even
    // when it is asked for; more than 100 contents; content kinds outside 1, 4, 8 and 16; a
    // repeated content; a file ID repeated within one content; an extra block over 65,536 bytes;
    // more than 64 files; and path bytes that are empty, too long, hold data after a NUL, or are
    // malformed UTF-8.
    const struct {
        const char* label;
        QByteArray data;
        quint32 slot;
    } cases[] = {
        {"slot 2 when 1 was asked", with([](ContentListSpec& s) { s.slot = 2; }), 1},
        {"slot 3", with([](ContentListSpec& s) { s.slot = 3; }), 3},
        {"101 contents", with([](ContentListSpec& s) { s.declaredCount = 101; }), 1},
        {"kind 2", with([](ContentListSpec& s) { s.contents[0].kind = 2; }), 1},
        {"kind 17", with([](ContentListSpec& s) { s.contents[0].kind = 17; }), 1},
        {"duplicate content", with([](ContentListSpec& s) { s.contents.append(s.contents[0]); }), 1},
        {"duplicate file", with([](ContentListSpec& s) { s.contents[0].files[1].fileID = 3; }), 1},
        {"extra over 65,536", with([](ContentListSpec& s) { s.contents[0].extra = QByteArray(65'537, 0); }), 1},
        {"65 files", with([](ContentListSpec& s) {
             s.contents[0].files.clear();
             // This builds file IDs 0 to 64, which is 65 files and one more than the 64 accepted
             // below.
             for (quint16 i = 0; i < 65; ++i) {
                 ContentFileSpec f;
                 f.fileID = i;
                 s.contents[0].files.append(f);
             }
         }), 1},
        {"empty path", with([](ContentListSpec& s) { s.contents[0].files[0].path = {}; }), 1},
        {"path over 4,096", with([](ContentListSpec& s) { s.contents[0].files[0].path = QByteArray(4'097, 'a'); }), 1},
        {"byte after the terminator", with([](ContentListSpec& s) { s.contents[0].files[0].path = QByteArray("a\0b", 3); }), 1},
        {"invalid UTF-8", with([](ContentListSpec& s) { s.contents[0].files[0].path = QByteArray("a\xC0\xAF"); }), 1},
        {"encoded surrogate", with([](ContentListSpec& s) { s.contents[0].files[0].path = QByteArray("\xED\xA0\x80"); }), 1},
        {"truncated UTF-8", with([](ContentListSpec& s) { s.contents[0].files[0].path = QByteArray("a\xE2\x82"); }), 1},
        {"trailing byte", with([](ContentListSpec& s) { s.trailer = QByteArray(1, 0); }), 1},
        {"truncated", contentListDataset(oneMovie()).chopped(1), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(throwsKind([&] { parseSonyContentList(c.data, c.slot); }, Kind::invalidDataset));
    }
    ContentListSpec sixtyFour = oneMovie();
    sixtyFour.contents[0].files.clear();
    for (quint16 i = 0; i < 64; ++i) {
        ContentFileSpec f;
        f.fileID = i;
        sixtyFour.contents[0].files.append(f);
    }
    // Sixty-four files in one content is the accepted maximum.
    EXPECT_EQ(parseSonyContentList(contentListDataset(sixtyFour), 1).files.size(), 64);
    ContentListSpec noFiles = oneMovie();
    noFiles.contents[0].files.clear();
    // A content with no files is valid and adds nothing to the flattened file list.
    EXPECT_TRUE(parseSonyContentList(contentListDataset(noFiles), 1).files.isEmpty());
}

TEST(SonyContentList, BoundsAndIdentifiersAccepted)
{
    // Exactly 100 contents of every content kind, the same file identifier in
    // each of them, on slot 2.
    ContentListSpec hundred = oneMovie();
    hundred.slot = 2;
    hundred.contents.clear();
    // These four kinds are the ones the parser accepts. Cycling through them with i % 4 puts each
    // kind into the list 25 times.
    const quint32 kinds[] = {1, 4, 8, 16};
    for (quint32 i = 0; i < 100; ++i) {
        ContentSpec content = oneMovie().contents[0];
        content.kind = kinds[i % 4];
        content.contentID = 1000 + i;
        hundred.contents.append(content);
    }
    const SonyContentList list = parseSonyContentList(contentListDataset(hundred), 2);
    ASSERT_EQ(list.files.size(), 200);
    EXPECT_EQ(list.slot, 2u);
    // Every content has two files, so index 198 is the first file of the hundredth content, whose
    // ID is 1000 + 99. File ID 3 repeats in every content and is accepted, so file IDs only have
    // to be unique within one content.
    EXPECT_EQ(list.files[198].contentID, 1099u);
    EXPECT_EQ(list.files[198].fileID, 3);

    // The largest block, path and file counts that are allowed.
    ContentListSpec largest = oneMovie();
    // The extra block at 65,536 bytes and the path at 4,096 bytes are each exactly at their limit.
    // One byte more fails in the refusal table.
    largest.contents[0].extra = QByteArray(65'536, 'x');
    largest.contents[0].files[0].path = QByteArray(4'096, 'p');
    const SonyContentList big = parseSonyContentList(contentListDataset(largest), 1);
    EXPECT_EQ(big.files[0].filePath.size(), 4'096);
    // The 4,096-byte filePath is kept whole, but the derived name stops at 120 characters.
    EXPECT_EQ(big.files[0].fileName, QString(120, QLatin1Char('p')));
}

// The name comes from the path field; filePath keeps the raw bytes. Trailing NULs are ignored. A
// trailing slash gives the last real component, "CLIP". A path of only NULs, or one ending in
// "..", falls back to "Camera movie.mp4". A tab and a zero-width joiner are removed from the name.
TEST(SonyContentList, NamesDerivedFromThePathField)
{
    const struct {
        QByteArray path;
        QString name;
    } cases[] = {
        {QByteArrayLiteral("A\\B\\C0003.MP4") + QByteArray(13, '\0'), QStringLiteral("C0003.MP4")},
        {QByteArrayLiteral("PRIVATE/M4ROOT/CLIP/"), QStringLiteral("CLIP")},
        {QByteArray(16, '\0'), QStringLiteral("Camera movie.mp4")},
        {QByteArrayLiteral("CLIP/.."), QStringLiteral("Camera movie.mp4")},
        {QByteArrayLiteral("CLIP/C0\tA\xE2\x80\x8D" "B.MP4"), QStringLiteral("C0AB.MP4")}, // tab, zero-width joiner
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toHex().toStdString());
        ContentListSpec spec = oneMovie();
        spec.contents[0].files[0].path = c.path;
        const SonyContentFile file = parseSonyContentList(contentListDataset(spec), 1).files[0];
        EXPECT_EQ(file.fileName, c.name);
        EXPECT_EQ(file.filePath, c.path);
    }
}

// This movie passes isImportable. It has 1,000 bytes, a 32-byte UMID whose last byte is 1, format
// 0xB982 and 19 video values that are all zero. Each case in the table breaks one of these
// properties.
SonyContentFile importableMovie()
{
    SonyContentFile file;
    file.contentID = 1;
    file.fileID = 1;
    file.fileName = QStringLiteral("C0001.MP4");
    file.filePath = QByteArrayLiteral("C0001.MP4");
    file.bytes = 1'000;
    file.umid = QByteArray(32, '\0');
    file.umid[31] = 1;
    file.format = 0xB982;
    file.video = QList<quint32>(19, 0);
    return file;
}

// The table sets the rules. The byte count must be from 1 to 68,719,476,736, which is 64 × 1024³.
// The format must be 0xB982 among those tried. The file must not be a dummy. There must be exactly
// 19 video values, the fourth of them (index 3) zero. The UMID must be present and not all zeros.
TEST(SonyContentFile, ImportableTable)
{
    const struct {
        const char* label;
        std::function<void(SonyContentFile&)> change;
        bool importable;
    } cases[] = {
        {"a complete movie", [](SonyContentFile&) {}, true},
        {"one byte", [](SonyContentFile& f) { f.bytes = 1; }, true},
        {"exactly 64 GiB", [](SonyContentFile& f) { f.bytes = 68'719'476'736ull; }, true},
        {"non-zero video values other than the fourth", [](SonyContentFile& f) {
             f.video = QList<quint32>(19, 9);
             f.video[3] = 0;
         }, true},
        {"64 GiB and one byte", [](SonyContentFile& f) { f.bytes = 68'719'476'737ull; }, false},
        {"empty", [](SonyContentFile& f) { f.bytes = 0; }, false},
        {"another format", [](SonyContentFile& f) { f.format = 0xB984; }, false},
        {"placeholder", [](SonyContentFile& f) { f.isDummy = true; }, false},
        {"no video values", [](SonyContentFile& f) { f.video.clear(); }, false},
        {"18 video values", [](SonyContentFile& f) { f.video.removeLast(); }, false},
        {"20 video values", [](SonyContentFile& f) { f.video.append(0); }, false},
        {"non-zero fourth video value", [](SonyContentFile& f) { f.video[3] = 1; }, false},
        {"all-zero UMID", [](SonyContentFile& f) { f.umid = QByteArray(32, '\0'); }, false},
        {"no UMID", [](SonyContentFile& f) { f.umid.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SonyContentFile file = importableMovie();
        c.change(file);
        EXPECT_EQ(file.isImportable(), c.importable);
    }

    // As the parser reads them: a movie with its video values, and the same
    // file without them.
    ContentListSpec spec = oneMovie();
    // Zeroing the video values makes the parsed movie importable. The metadata file stays
    // non-importable because its video list is empty.
    spec.contents[0].files[0].video = QList<quint32>(19, 0);
    const SonyContentList list = parseSonyContentList(contentListDataset(spec), 1);
    EXPECT_TRUE(list.files[0].isImportable());
    EXPECT_FALSE(list.files[1].isImportable());
}

// sonyContentFileName takes text rather than bytes. An empty name, "/", "..", a path ending in "."
// and a name made only of control characters all fall back to "Camera movie.mp4". Characters of
// the categories Cc and Cf are removed.
TEST(SonyContentList, FileNamesTable)
{
    const struct {
        QString path;
        QString name;
    } cases[] = {
        {QStringLiteral("DCIM\\100MSDCF\\C0001.MP4"), QStringLiteral("C0001.MP4")},
        {QStringLiteral("/"), QStringLiteral("Camera movie.mp4")},
        {QStringLiteral(""), QStringLiteral("Camera movie.mp4")},
        {QStringLiteral(".."), QStringLiteral("Camera movie.mp4")},
        {QStringLiteral("a/."), QStringLiteral("Camera movie.mp4")},
        {QStringLiteral("\x01\x1f\x7f"), QStringLiteral("Camera movie.mp4")},
        {QString::fromUtf8("a/C0\xE2\x80\x8B" "01\x0a.MP4"), QStringLiteral("C001.MP4")}, // Cc and Cf removed
        {QStringLiteral("dir/") + QString(200, QLatin1Char('x')), QString(120, QLatin1Char('x'))},
        {QString(119, QLatin1Char('x')) + QString::fromUtf8("e\xCC\x81" "z"), QString(119, QLatin1Char('x')) + QString::fromUtf8("e\xCC\x81")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(sonyContentFileName(c.path), c.name);
    }
    ContentListSpec spec = oneMovie();
    spec.contents[0].files[0].path = QByteArrayLiteral("DCIM\\X\\C0002.MP4") + QByteArray(30, '\0');
    // The backslash path with 30 trailing NULs gives the same name through the parser as through
    // sonyContentFileName.
    EXPECT_EQ(parseSonyContentList(contentListDataset(spec), 1).files[0].fileName, QStringLiteral("C0002.MP4"));
}

// A live-view object begins with a 32-bit image offset and a 32-bit image size, and the image sits
// at that offset. An offset of 8 places the image directly after the two fields. The extracted
// bytes must match the original image exactly.
TEST(SonyLiveView, FramesAndPadding)
{
    const QByteArray jpeg = fakeJpeg(20);
    EXPECT_EQ(extractSonyLiveViewJPEG(liveViewObject(jpeg)), jpeg);
    // Zero bytes and 0xFF after the image are accepted and are not part of the result. A 0x01 byte
    // in the padding is refused in the table below.
    EXPECT_EQ(extractSonyLiveViewJPEG(liveViewObject(jpeg, 8, hex("0000ff"))), jpeg);
    EXPECT_EQ(extractSonyLiveViewJPEG(liveViewObject(hex("ffd8ffd9"), 8)), hex("ffd8ffd9"));
    // The trim stops at five bytes: a four-byte image with padding is not cut into.
    EXPECT_EQ(extractSonyLiveViewJPEG(liveViewObject(hex("ffd8ffd9"), 8, hex("00"))), hex("ffd8ffd9"));

    // Each case must raise invalidDataset. The header is 8 bytes, so an offset of 7 overlaps it. A
    // size under 4 cannot hold the start and end markers. The offset or size may not reach past
    // the object, 0xFFFFFFFF included. The image must start with FF D8. A header with nothing
    // after it is refused.
    const struct {
        const char* label;
        QByteArray data;
    } cases[] = {
        {"offset 7", PtpBytes().u32(7).u32(4).bytes(hex("ffd8ffd9"))},
        {"size 3", PtpBytes().u32(8).u32(3).bytes(hex("ffd8d9"))},
        {"offset beyond the object", PtpBytes().u32(100).u32(4).bytes(hex("ffd8ffd9"))},
        {"size beyond the object", PtpBytes().u32(8).u32(5).bytes(hex("ffd8ffd9"))},
        {"huge size", PtpBytes().u32(8).u32(0xFFFFFFFF).bytes(hex("ffd8ffd9"))},
        {"no start marker", liveViewObject(hex("0011223344ffd9"), 8)},
        {"padding of another byte", liveViewObject(jpeg, 8, hex("0001"))},
        {"header only", PtpBytes().u32(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(throwsKind([&] { extractSonyLiveViewJPEG(c.data); }, Kind::invalidDataset));
    }
}

} // namespace
} // namespace kavro
