// The passage cache: records, window rules, file names, reading, writing and pruning.
#include "transcription/AlternatePassages.h"

#include "base/Crypto.h"
#include "base/Files.h"
#include "base/Text.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace kavro::KavroRecordingTranscriber {

AlternateWindow AlternateWindow::fromJson(const JsonReader& json)
{
    return {json.read<QString>("id"), json.read<double>("start"), json.read<double>("end")};
}

void AlternateWindow::toJson(JsonWriter& json) const
{
    json.write("id", id);
    json.write("start", start);
    json.write("end", end);
}

AlternateTranscript AlternateTranscript::fromJson(const JsonReader& json)
{
    return {json.read<AlternateWindow>("window"), json.read<QList<PhoneAutoEditWord>>("words"),
            json.read<QString>("provider")};
}

void AlternateTranscript::toJson(JsonWriter& json) const
{
    json.write("window", window);
    json.write("words", words);
    json.write("provider", provider);
}

// Reads every field by key. acceptedAlternateWords catches any decoding failure and treats it as a
// miss.
AlternateCache AlternateCache::fromJson(const JsonReader& json)
{
    AlternateCache cache;
    cache.version = json.read<qint64>("version");
    cache.ownerFingerprint = json.read<QString>("ownerFingerprint");
    cache.identity = json.read<Identity>("identity");
    cache.sourceDuration = json.read<double>("sourceDuration");
    cache.start = json.read<double>("start");
    cache.end = json.read<double>("end");
    cache.provider = json.read<QString>("provider");
    cache.words = json.read<QList<PhoneAutoEditWord>>("words");
    return cache;
}

void AlternateCache::toJson(JsonWriter& json) const
{
    json.write("version", version);
    json.write("ownerFingerprint", ownerFingerprint);
    json.write("identity", identity);
    json.write("sourceDuration", sourceDuration);
    json.write("start", start);
    json.write("end", end);
    json.write("provider", provider);
    json.write("words", words);
}

// Rejects a non-positive or non-finite duration, too many windows, duplicate ids, blank or
// oversized ids, and windows that are non-finite, outside [0, sourceDuration] or of a length
// outside the limits. It then checks the summed lengths.
bool validateAlternateWindows(const QList<AlternateWindow>& windows, double sourceDuration)
{
    if (!std::isfinite(sourceDuration) || !(sourceDuration > 0))
        return false;
    if (windows.size() > maximumAlternateWindows)
        return false;
    QSet<QString> ids;
    for (const AlternateWindow& window : windows)
        ids.insert(window.id);
    // A duplicate id collapses in the set, so a size mismatch means one was repeated.
    if (ids.size() != windows.size())
        return false;
    double total = 0;
    for (const AlternateWindow& window : windows) {
        if (window.id.trimmed().isEmpty() || utf8ByteCount(window.id) > maximumWindowIDBytes)
            return false;
        if (!std::isfinite(window.start) || !std::isfinite(window.end))
            return false;
        const double length = window.end - window.start;
        // The negated comparisons also reject NaN, which fails every comparison.
        if (!(window.start >= 0) || !(window.end <= sourceDuration) || !(length >= minimumWindowLength)
            || !(length <= maximumWindowLength))
            return false;
        total += length;
    }
    // Overlapping windows count in full toward the total.
    return total <= maximumWindowsTotal;
}

// Cleans the path, then resolves it canonically so different spellings of one folder hash alike.
// canonicalFilePath is empty for a path that does not exist, and then the cleaned path is hashed.
QString ownerFingerprint(const QString& owner)
{
    const QString clean = QDir::cleanPath(owner);
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    return sha256HexText((canonical.isEmpty() ? clean : canonical).toUtf8());
}

QString alternateCacheFolder(const QString& owner)
{
    return owner + QStringLiteral("/alternate-passages-v") + QString::number(alternateCacheVersion);
}

// The key joins the owner fingerprint, the source hash and byte count, and the raw bits of start
// and end, so no decimal formatting is involved. Its SHA-256 gives "window-" + 64 hex + ".json",
// 76 characters, the shape isWindowFileName accepts.
QString alternateCacheFile(const QString& owner, const Identity& identity, double start, double end)
{
    const QString key = ownerFingerprint(owner) + u'|' + identity.sha256 + u'|' + QString::number(identity.byteCount)
                        + u'|' + QString::number(std::bit_cast<quint64>(start)) + u'|'
                        + QString::number(std::bit_cast<quint64>(end));
    return alternateCacheFolder(owner) + QStringLiteral("/window-") + sha256HexText(key.toUtf8())
           + QStringLiteral(".json");
}

// The window and the words must be valid for the source, and every word must lie inside the
// window.
bool fitsWindow(const QList<PhoneAutoEditWord>& words, const AlternateWindow& window, double sourceDuration)
{
    if (!validateAlternateWindows({window}, sourceDuration) || !validateWords(words, sourceDuration))
        return false;
    return std::all_of(words.begin(), words.end(), [&](const PhoneAutoEditWord& word) {
        return word.start >= window.start && word.end <= window.end;
    });
}

// Every failure is a miss (nullopt). Size is checked before decoding. The duration may differ by
// under 0.02 s, but start and end must match bit for bit. Words must be valid and lie within
// [start, end].
std::optional<QList<PhoneAutoEditWord>> acceptedAlternateWords(QByteArrayView data, const QString& fingerprint,
                                                               const Identity& identity, double sourceDuration,
                                                               double start, double end)
{
    if (data.isEmpty() || data.size() > maximumAlternateCacheBytes)
        return std::nullopt;
    AlternateCache cache;
    try {
        cache = JsonReader::decode<AlternateCache>(data);
    } catch (const Error&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (cache.version != alternateCacheVersion || cache.ownerFingerprint != fingerprint || cache.identity != identity
        || !std::isfinite(cache.sourceDuration) || !(std::abs(cache.sourceDuration - sourceDuration) < 0.02)
        || std::bit_cast<quint64>(cache.start) != std::bit_cast<quint64>(start)
        || std::bit_cast<quint64>(cache.end) != std::bit_cast<quint64>(end)
        || cache.provider != QLatin1String(windowProvider))
        return std::nullopt;
    if (!validateWords(cache.words, sourceDuration))
        return std::nullopt;
    for (const PhoneAutoEditWord& word : cache.words) {
        if (!(word.start >= start) || !(word.end <= end))
            return std::nullopt;
    }
    return cache.words;
}

// The window is validated first. stat then rejects missing, empty or oversized files before
// anything is read. A read error or rejected content gives nullopt, while cancellation throws.
std::optional<AlternateTranscript> loadAlternate(const QString& owner, const Identity& identity,
                                                 const QString& windowID, double sourceDuration, double start,
                                                 double end, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    const QString fingerprint = ownerFingerprint(owner);
    const QString file = alternateCacheFile(owner, identity, start, end);
    const AlternateWindow window{windowID, start, end};
    if (!validateAlternateWindows({window}, sourceDuration))
        return std::nullopt;
    struct stat status {};
    if (::stat(QFile::encodeName(file).constData(), &status) != 0 || status.st_size <= 0
        || status.st_size > maximumAlternateCacheBytes)
        return std::nullopt;
    QByteArray data;
    try {
        data = readSmallFile(file, maximumAlternateCacheBytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    auto words = acceptedAlternateWords(data, fingerprint, identity, sourceDuration, start, end);
    if (!words)
        return std::nullopt;
    return AlternateTranscript{window, *words, QLatin1String(windowProvider)};
}

namespace {

bool isWindowFileName(const QString& name)
{
    // 76 = 7 for "window-" + 64 hex digits + 5 for ".json".
    if (name.size() != 76 || !name.startsWith(QLatin1String("window-")) || !name.endsWith(QLatin1String(".json")))
        return false;
    return isSHA256Hex(name.mid(7, 64), HexLetters::eitherCase);
}

} // namespace

// Throws notFound when the cache folder is missing. Only regular files with window names count:
// lstat keeps symlinks from being followed, and they are skipped. Files are removed oldest first
// by modification time until both the file and byte limits hold. With a limit of 3 files and 5
// present, the two oldest go.
void pruneAlternateCache(const QString& owner, const CancellationToken& cancellation)
{
    const QString folder = alternateCacheFolder(owner);
    QDir dir(folder);
    if (!dir.exists())
        throw FileError(FileError::Kind::notFound, FileOperation::read, folder);
    const QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Unsorted);
    struct Candidate {
        QString path;
        qint64 size = 0;
        Date modified;
    };
    QList<Candidate> candidates;
    for (const QString& name : names) {
        cancellation.throwIfCancelled();
        if (!isWindowFileName(name))
            continue;
        const QString path = folder + u'/' + name;
        struct stat status {};
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            // A file removed between the listing and lstat is skipped, but any other lstat error
            // throws.
            if (errno == ENOENT)
                continue; // gone meanwhile
            throw FileError(FileError::Kind::failed, FileOperation::read, path, errno);
        }
        if (!S_ISREG(status.st_mode))
            continue;
        candidates.append({path, qint64(status.st_size),
                           Date::fromTimeIntervalSince1970(double(status.st_mtim.tv_sec)
                                                           + double(status.st_mtim.tv_nsec) / 1e9)});
    }
    // The stable sort keeps listing order among files with equal modification times.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.modified < b.modified;
    });
    qint64 total = 0;
    for (const Candidate& candidate : candidates)
        total += candidate.size;
    qsizetype first = 0;
    while (candidates.size() - first > alternateCacheFileLimit || total > alternateCacheByteLimit) {
        const Candidate& oldest = candidates[first++];
        cancellation.throwIfCancelled();
        removeFile(oldest.path);
        total -= oldest.size;
    }
}

AlternateCacheWriter::AlternateCacheWriter()
    : m_queue(QStringLiteral("KavroVrel.alternateCacheWriter"))
{
}

// The job checks the provider and that the words fit the window, then encodes the cache and
// rejects it if it is too large. It creates the folder and checks cancellation once more just
// before the atomic write. Pruning then runs with the new file counted.
QCoro::Task<void> AlternateCacheWriter::write(AlternateTranscript transcript, QString owner, Identity identity,
                                              double sourceDuration, CancellationToken cancellation)
{
    // The arguments are moved into the job so it owns its copies wherever the queue runs it.
    return m_queue.run([transcript = std::move(transcript), owner = std::move(owner), identity = std::move(identity),
                        sourceDuration, cancellation] {
        cancellation.throwIfCancelled();
        if (transcript.provider != QLatin1String(windowProvider)
            || !fitsWindow(transcript.words, transcript.window, sourceDuration))
            throw Failure(Failure::Kind::invalidTranscript);
        const AlternateCache cache{alternateCacheVersion,    ownerFingerprint(owner), identity,
                                   sourceDuration,           transcript.window.start, transcript.window.end,
                                   transcript.provider,      transcript.words};
        const QByteArray data = JsonWriter::encode(cache);
        if (data.size() > maximumAlternateCacheBytes)
            throw Failure(Failure::Kind::invalidTranscript);
        createFolder(alternateCacheFolder(owner));
        cancellation.throwIfCancelled();
        writeFileAtomically(alternateCacheFile(owner, identity, transcript.window.start, transcript.window.end), data);
        pruneAlternateCache(owner, cancellation);
    });
}

} // namespace kavro::KavroRecordingTranscriber
