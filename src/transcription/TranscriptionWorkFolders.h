#pragma once

// The temporary work folders of the transcriptions this process is running,
// and the removal of those a crash or a kill left behind.
//
// One instance per process (KavroVrelApp makes it). Only one running instance
// of the program uses a data folder, so a work folder that no transcription
// of this process owns belongs to nobody.

#include <QtCore/QMutex>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace kavro {

class TranscriptionWorkFolders {
public:
    // A work folder made by create(): removed with all it holds, and released,
    // when the lease ends (on every way out of the work that holds it).
    class Lease {
    public:
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        ~Lease();

        const QString& path() const { return m_path; }

    private:
        friend class TranscriptionWorkFolders;
        Lease(TranscriptionWorkFolders* owner, QString path);

        TranscriptionWorkFolders* m_owner;
        QString m_path;
    };

    TranscriptionWorkFolders() = default;
    TranscriptionWorkFolders(const TranscriptionWorkFolders&) = delete;
    TranscriptionWorkFolders& operator=(const TranscriptionWorkFolders&) = delete;

    // Creates the folder `prefix` + a new UUID (36 characters, upper case)
    // directly inside `parent`, which must exist. Throws the file system's
    // error.
    Lease create(const QString& parent, const QString& prefix);

    // Removes every entry of `parent` named exactly `prefix` + a UUID in its
    // 36-character form that is a real folder (not a link) and that no lease
    // of this process holds. Links are never followed; failures are ignored.
    // Returns the paths removed.
    QStringList sweep(const QString& parent, const QString& prefix);

    // Whether a lease of this process holds `path`.
    bool owns(const QString& path) const;

private:
    void release(const QString& path);

    mutable QMutex m_mutex;
    QSet<QString> m_owned;
};

} // namespace kavro
