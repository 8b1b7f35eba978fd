// Feeds arbitrary bytes to the decoder of the project index "projects.json",
// which anyone with access to the user's files can edit. The whole index
// either decodes or is refused with a DecodingError; what decodes is sorted
// newest first, re-encodes, and decodes back to the same list in the same
// order, and the paths the store derives from it stay inside a project folder.
#include "base/Files.h"
#include "base/Json.h"
#include "projects/KavroProject.h"

#include <QtCore/QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QList<KavroProject> projects;
    try {
        projects = decodeProjectIndex(bytes);
    } catch (const DecodingError&) {
        return 0;
    }
    for (qsizetype i = 1; i < projects.size(); ++i) {
        if (projects[i - 1].updatedAt < projects[i].updatedAt)
            std::abort(); // not newest first
    }
    for (const KavroProject& project : projects) {
        // A name the store would use as a path must be one entry of the
        // project's folder, or be refused by the check the store applies.
        for (const QString& name : project.exportedFileNames) {
            if (isSafePathComponent(name) && (name.contains(QLatin1Char('/')) || name == QLatin1String("..")))
                std::abort();
        }
        if (project.originalFileName && isSafePathComponent(*project.originalFileName)
            && project.originalFileName->contains(QLatin1Char('/')))
            std::abort();
    }
    QByteArray encoded;
    try {
        encoded = encodeProjectIndex(projects);
    } catch (const EncodingError&) {
        std::abort(); // every value that decodes must be writable again
    }
    if (decodeProjectIndex(encoded) != projects)
        std::abort();
    return 0;
}
