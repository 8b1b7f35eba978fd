#pragma once

// File-system steps of the project store, on top of the base file helpers.
// Paths are absolute. Failures throw kavro::Error with the system's message.

#include "base/Error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

namespace kavro {

class FileError;

// Whether something exists at `path`, following a final symbolic link.
bool pathExists(const QString& path);
// Whether something (a symbolic link included) exists at `path`.
bool pathExistsNoFollow(const QString& path);
bool isRegularFileNoFollow(const QString& path);
// The size of the file, 0 when the system reports none.
qint64 fileSizeOrZero(const QString& path);

void createFolders(const QString& path);

// The index, read whole. Refuses files larger than any index this
// application would write.
QByteArray readIndexFile(const QString& path);
// A pending-original record, read whole without following a link.
QByteArray readRecordFile(const QString& path);

// Names of the copies in a project folder: a verified copy on its way to
// "original.<ext>", and the staged copy of an imported movie.
inline constexpr char kIncomingPrefix[] = ".incoming-";
inline constexpr char kStagedImportPrefix[] = ".import-source-";

// `noun` ("The original", "The video") naming the file at `path` for the
// user: with its name in quotation marks, unless the file is one of our own
// hidden working copies, whose name means nothing to the user.
QString namedForUser(const QString& noun, const QString& path);

// Copies `source` to the new file `destination` (never replacing anything
// there) and flushes it to storage, so a verified copy survives a power loss
// once it has been moved into place. Failures are told after `subject` (see
// namedForUser): it "could not be read" or "could not be copied into the
// project", with the system's reason; the destination's name, an internal
// temporary, never appears.
void copyFileDurably(const QString& source, const QString& destination, const QString& subject);

// The same copy into `destination`, a new empty file the caller opened for
// writing (and may hold a lock on); `destinationPath` is its path, for the
// failures a test injects. A failure to read `source` is told after
// `subject`; any other failure as `uncopied` (which says where the copy was
// going), each with the system's reason. The descriptor stays open.
void copyFileDurablyInto(const QString& source, int destination, const QString& destinationPath, const QString& subject,
                         const QString& uncopied);

// A failed file step told after what the user was doing (`what`, for example
// "Your projects could not be saved") and the system's reason, without the
// file's own name, which is often an internal one.
Error fileFailure(const QString& what, const FileError& failure);

// Every regular file below `folder` (any depth, hidden ones included, never
// through a symbolic link) whose extension, lowercased, is "json", in walk
// order. A walk error is thrown after the walk ends, with nothing collected.
QStringList collectJsonRecords(const QString& folder);

void removeFileIgnoringFailure(const QString& path);

// Canonical upper-case text of a UUID, the name of a project's folder.
QString uuidText(const QUuid& uuid);

} // namespace kavro
