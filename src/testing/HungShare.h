#pragma once

#include "base/Files.h"

#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

namespace kavro::testing {

// A share that stopped answering: every `operation` on `folder` (a folder,
// or a file in one; or every call `holds` picks) waits until answerAgain().
// Shared with the threads held on it, which may look at it after the test's
// hook is gone; `calls` counts those that reached it.
struct HungShare {
    QString folder;
    FileOperation operation = FileOperation::inspect;
    // When set, picks the calls held instead of `operation` on `folder`.
    std::function<bool(FileOperation operation, const QString& path)> holds;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> opened = false;
    std::atomic<int> calls = 0;

    void answerAgain()
    {
        if (!opened.exchange(true))
            answer.set_value();
    }

    // The hook that holds every `operation` on `folder` until the share answers.
    static FileSystemFaults::Decider hang(const std::shared_ptr<HungShare>& share)
    {
        return [share](FileOperation operation, const QString& path) {
            if (share->holds ? share->holds(operation, path)
                             : operation == share->operation && path == share->folder) {
                ++share->calls;
                share->answered.wait();
            }
            return 0;
        };
    }
};

inline std::shared_ptr<HungShare> hungShare(const QString& folder, FileOperation operation)
{
    auto share = std::make_shared<HungShare>();
    share->folder = folder;
    share->operation = operation;
    return share;
}

} // namespace kavro::testing
