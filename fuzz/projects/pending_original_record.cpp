// Feeds arbitrary bytes to the decoder of ".pending-original.json", the
// write-ahead record of an original being saved into a project. A record
// either decodes or is refused with a DecodingError; one that decodes
// re-encodes to an equal record; and the validation either refuses it with
// `invalidPendingRecording` or guarantees what the attachment relies on: a
// destination that is one safe entry of the project folder, and a source that
// is absolute or stays below the home folder.
#include "base/Files.h"
#include "base/Json.h"
#include "projects/ProjectStore.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    using Record = ProjectStore::PendingOriginal;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    Record record;
    try {
        record = JsonReader::decode<Record>(bytes);
    } catch (const DecodingError&) {
        return 0;
    }
    if (JsonReader::decode<Record>(JsonWriter::encode(record)) != record)
        std::abort();

    try {
        record.validate(record.accountID, record.projectID);
    } catch (const ProjectStore::StoreError& e) {
        if (e.kind() != ProjectStore::StoreError::Kind::invalidPendingRecording)
            std::abort();
        return 0;
    }
    if (!isSafePathComponent(record.destinationName) || !record.destinationName.startsWith(QLatin1String("original.")))
        std::abort();
    const QString home = QStringLiteral("/home/someone");
    const QString source = QDir::cleanPath(record.resolvedSource(home));
    if (!QDir::isAbsolutePath(source))
        std::abort();
    if (record.sourceRelativeToHome && source != home && !source.startsWith(home + QLatin1Char('/')))
        std::abort();
    if (record.captureID && (!record.expectedHash || !record.expectedBytes))
        std::abort();
    // Another account or project never accepts it.
    try {
        record.validate(record.accountID + QLatin1Char('x'), record.projectID);
        std::abort();
    } catch (const ProjectStore::StoreError&) {
    }
    return 0;
}
