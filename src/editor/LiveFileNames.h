#pragma once

// The names of files that work of this process is still writing, so that a
// sweep of leftovers in the same folder never takes one in use.

#include <QtCore/QSet>
#include <QtCore/QString>

#include <mutex>
#include <utility>

namespace kavro {

class LiveFileNames {
public:
    // Registers a name for its lifetime; made before the file is created.
    class Entry {
    public:
        Entry(LiveFileNames& names, QString name) : m_names(names), m_name(std::move(name))
        {
            const std::lock_guard lock(m_names.m_mutex);
            m_names.m_names.insert(m_name);
        }
        ~Entry()
        {
            const std::lock_guard lock(m_names.m_mutex);
            m_names.m_names.remove(m_name);
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        LiveFileNames& m_names;
        QString m_name;
    };

    // Runs `remove` unless `name` is registered, under the lock, so a name
    // registered before its file exists is never taken between the check and
    // the removal. Returns what `remove` returned, or false for a live name.
    template <typename Remove>
    bool removeUnlessLive(const QString& name, Remove&& remove)
    {
        const std::lock_guard lock(m_mutex);
        if (m_names.contains(name))
            return false;
        return std::forward<Remove>(remove)();
    }

private:
    std::mutex m_mutex;
    QSet<QString> m_names;
};

} // namespace kavro
