#pragma once

// Where the local speech engine's model lives: one folder below the model
// store's folder, under the exact name the engine's manifest gives, holding
// the manifest's files and a marker written once they were verified.
//
// Nothing is trusted for being there: a model counts as installed only when
// its exact folder (a real folder, not a link) holds each file as a regular
// file of the pinned size and a marker that names the same files, sizes and
// pinned digests. Downloads go over https with certificate checks, are
// streamed to a staging folder inside the store while they are hashed, and
// the staging folder is renamed into place only after every file matched its
// pinned size and digest.
//
// A model can also be placed by hand: its files put directly in the store's
// folder under their own names (for a computer that cannot download them).
// Such files are adopted only after they match their pinned sizes and digests,
// like a download; files that do not match are refused with the reason and
// left where they are.

#include "base/CancellationToken.h"
#include "base/Error.h"
#include "transcription/LocalSpeechEngine.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtNetwork/QSslConfiguration>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace kavro {

class LocalSpeechModelError : public Error {
public:
    enum class Kind {
        invalidManifest,  // a name, size, digest or address the store refuses
        transferFailed,   // the connection, TLS, a redirect or the server failed
        wrongSize,        // more or fewer bytes than pinned
        wrongDigest,      // the bytes are not the pinned ones
        placedWrongSize,  // a file placed by hand has another size than pinned
        placedWrongDigest, // a file placed by hand is not the pinned one
        placedNotAFile,   // what was placed by hand is a link, a folder or the like
        installedDamaged, // an installed model's file changed, shrank or went since it was verified
    };

    explicit LocalSpeechModelError(Kind kind, QString underlying = {});
    // With a sentence of its own in place of the kind's fixed one.
    LocalSpeechModelError(Kind kind, QString message, QString underlying);

    Kind kind() const noexcept { return m_kind; }
    static QString sentence(Kind kind);

private:
    Kind m_kind;
};

// Redirects a download follows at most (https to https only).
inline constexpr int speechModelMaximumRedirects = 5;
// The marker in an installed model's folder.
inline constexpr const char* speechModelMarkerName = ".kavro-verified-model.json";
// Staging folders are named this + a UUID, inside the store's folder.
inline constexpr const char* speechModelStagingPrefix = ".kavro-model-staging-";

class LocalSpeechModelStore {
public:
    // `folder` is the store's folder; `tls` is what downloads trust (the
    // system's authorities unless a test hands its own).
    explicit LocalSpeechModelStore(QString folder,
                                   QSslConfiguration tls = QSslConfiguration::defaultConfiguration());
    ~LocalSpeechModelStore();

    const QString& folder() const { return m_folder; }

    // Throws LocalSpeechModelError(invalidManifest) unless every name is one
    // safe path component (the folder's not hidden, the files' unique and not
    // the marker's), every size positive, every digest lowercase hexadecimal
    // of its algorithm's length and every address https.
    static void checkManifest(const SpeechModelManifest& manifest);

    // The installed model, or nothing. Throws only CancellationError or
    // invalidManifest.
    std::optional<InstalledSpeechModel> installedModel(const SpeechModelManifest& manifest,
                                                       const CancellationToken& cancellation = {}) const;

    // Downloads, verifies and installs the manifest's files, then answers
    // installedModel. `progress` receives the fraction of all pinned bytes
    // received so far. Stale staging folders of earlier runs are removed
    // first. Runs on the calling thread's event loop; throws
    // LocalSpeechModelError, the file system's errors or CancellationError
    // (the download is then aborted). Nothing of a failed download stays.
    QCoro::Task<InstalledSpeechModel> download(SpeechModelManifest manifest, std::function<void(double)> progress,
                                               CancellationToken cancellation);

    // Adopts a model whose files were placed by hand directly in the store's
    // folder, under the manifest's file names. Nothing placed (not every file
    // there): nothing. Each placed item must be a regular file (not a link)
    // of its pinned size and digest, else LocalSpeechModelError
    // (placedNotAFile, placedWrongSize, placedWrongDigest) says which file and
    // why, and nothing changes. The files are linked into a staging folder,
    // hashed there on a worker, and installed like a download; the placed
    // names are removed once the model is installed. Throws also the file
    // system's errors and CancellationError.
    QCoro::Task<std::optional<InstalledSpeechModel>> adoptPlacedModel(SpeechModelManifest manifest,
                                                                      CancellationToken cancellation);

    // Removes the installed model of the manifest (a copy found damaged at
    // load), so the next use downloads or adopts it again. Blocking; throws
    // the file system's errors and invalidManifest.
    void discardInstalled(const SpeechModelManifest& manifest) const;

    // "about 490 MB" for 487,614,201 bytes: decimal units, two significant
    // digits from 10 MB on.
    static QString approximateSize(qint64 bytes);
    // How to install the manifest's model by hand into this store: its size,
    // where each file comes from and the folder it goes to.
    QString placementAdvice(const SpeechModelManifest& manifest) const;

    // For crash tests: called at each step of an installation that writes
    // ("file", "files", "marker", "installed"; an adoption: "placed",
    // "marker", "installed", "adopted").
    std::function<void(const char* step)> stepHook;

private:
    // Streams one file into `staging`, verified; answers its SHA-256.
    // A failure's sentence ends with `advice`.
    QCoro::Task<QString> downloadFile(SpeechModelFile file, QString staging, QString advice,
                                      std::function<void(qint64)> received, CancellationToken cancellation);
    void sweepStaging();
    // Makes a new staging folder inside the store's folder.
    QString newStaging();
    // Renames a complete staging folder to the manifest's folder and answers
    // the model installed there.
    InstalledSpeechModel installStaging(const QString& staging, const SpeechModelManifest& manifest,
                                        const CancellationToken& cancellation);

    QString m_folder;
    QSslConfiguration m_tls;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QSet<QString> m_ownStaging;
};

} // namespace kavro
