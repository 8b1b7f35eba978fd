#pragma once

// A card on the simulated camera: the slot's ready and listing-time
// properties, its date keys, the content list of its latest batch and the
// bytes of its movies; and the session fixture of the tests that use it.

#include "sony/tests/SonySessionTestSupport.h"

#include <chrono>
#include <optional>
#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace kavro::cardtest {

using Sim = PtpIpCameraSimulator;
using Access = SonyCameraSessionTestAccess;
using Kind = SonyCameraError::Kind;
using sonytest::kindOf;
using sonytest::refusal;
using sonytest::Running;
using sonytest::start;
using sonytest::taskThrows;

inline constexpr quint16 slotReadyProperty(quint32 slot)
{
    return slot == 2 ? 0xD1D5 : 0xD1D4;
}
inline constexpr quint16 listingTimeProperty(quint32 slot)
{
    return slot == 2 ? 0xD1D7 : 0xD1D6;
}

inline void setSlotReady(Sim& camera, quint32 slot, quint8 value, quint16 dataType = 0x0002, quint8 isEnabled = 1)
{
    ptpsim::PropertySpec property;
    property.code = slotReadyProperty(slot);
    property.dataType = dataType;
    property.getSet = 0;
    property.isEnabled = isEnabled;
    property.currentValue = dataType == 0x0004 ? ptpsim::u16Value(value) : ptpsim::u8Value(value);
    camera.setProperty(property);
}

inline void setListingTime(Sim& camera, quint32 slot, quint64 time)
{
    ptpsim::PropertySpec property;
    property.code = listingTimeProperty(slot);
    property.dataType = 0x0008;
    property.getSet = 0;
    property.currentValue = ptpsim::u64Value(time);
    camera.setProperty(property);
}

// A complete movie of `bytes` bytes, 3840 × 2160 at 25 fps unless changed.
inline ptpsim::ContentFileSpec movieFile(quint16 fileID, quint64 bytes, char umid = '\x21')
{
    ptpsim::ContentFileSpec file;
    file.fileID = fileID;
    file.path = QByteArrayLiteral("PRIVATE\\M4ROOT\\CLIP\\C") + QByteArray::number(fileID).rightJustified(4, '0')
                + QByteArrayLiteral(".MP4") + QByteArray(4, '\0');
    file.bytes = bytes;
    file.umid = QByteArray(32, umid);
    file.video = QList<quint32>(19, 0);
    file.video[5] = 3840;
    file.video[6] = 2160;
    file.video[10] = 25'000;
    return file;
}

inline ptpsim::ContentSpec movieContent(quint32 contentID, quint64 created, QList<ptpsim::ContentFileSpec> files)
{
    ptpsim::ContentSpec content;
    content.contentID = contentID;
    content.created = created;
    content.modified = created;
    content.files = std::move(files);
    return content;
}

// Puts `list` on the card as the batch of the greatest of `keys`, with the
// slot ready and its listing time equal to the list's.
inline void putCard(Sim& camera, const ptpsim::ContentListSpec& list, QList<quint64> keys = {7})
{
    camera.setContentKeys(list.slot, std::move(keys));
    camera.setContentList(list.slot, ptpsim::contentListDataset(list));
    setSlotReady(camera, list.slot, 1);
    setListingTime(camera, list.slot, list.dataTime);
}

inline std::optional<QString> sentence(Kind kind)
{
    return SonyCameraError(kind).message();
}

// A session connected to the simulated camera, without the state poll, whose
// pauses pass at once on a manual clock.
class CardSessionTest : public sonytest::SimulatedCameraTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(camera.listen());
        configuration.ptpPort = camera.port();
        // Generous: a 16 MiB piece on a loaded machine (the camera and the
        // session share this thread) must not run into the deadline.
        configuration.commandTimeout = 60.0;
        configuration.pairingTimeout = 10.0;
        sleeper.setAutoAdvance(true);
        makeSession();
    }

    void connect(bool supportsWirelessImport = true)
    {
        Access::Options options;
        options.supportsWirelessImport = supportsWirelessImport;
        options.startPolling = false;
        kavro::testing::runTask(Access::connect(*session, camera, options), std::chrono::seconds(10));
        ASSERT_EQ(session->phase(), SonyConnectionPhase::connected);
    }

    void load(int slot = 1) { kavro::testing::runTask(session->loadMovies(slot), std::chrono::seconds(20)); }
};

} // namespace kavro::cardtest
