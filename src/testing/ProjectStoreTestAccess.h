#pragma once

#include "projects/ProjectStore.h"

namespace kavro {

// Test-only access to the store's import bookkeeping, so that a test can hold
// a project (or the whole store) busy as a running import would, without a
// movie. Nothing outside tests can fake or clear the busy state.
class ProjectStoreTestAccess {
public:
    // Marks an import of `key` as running; false when one already is.
    static bool beginVideoImport(ProjectStore& store, const ProjectStore::AttachmentKey& key)
    {
        return store.beginVideoImport(key);
    }
    static void endVideoImport(ProjectStore& store, const ProjectStore::AttachmentKey& key)
    {
        store.endVideoImport(key);
    }
};

} // namespace kavro
