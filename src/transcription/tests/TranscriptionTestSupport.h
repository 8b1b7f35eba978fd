#pragma once

// What the recognizer, transcriber and model store tests share: running a
// recognition in the background, collecting progress texts, and failures by kind.

#include "testing/AsyncTest.h"
#include "testing/BuildSlowdown.h"
#include "transcription/KavroRecordingTranscriber.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QStringList>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace kavro::transcriptiontest {

// Progress texts in the order they arrived, from any thread.
class ProgressLog {
public:
    KavroRecordingTranscriber::Progress callback()
    {
        return [this](const QString& text) {
            QMutexLocker lock(&m_mutex);
            m_texts.append(text);
        };
    }
    QStringList texts() const
    {
        QMutexLocker lock(&m_mutex);
        return m_texts;
    }

private:
    mutable QMutex m_mutex;
    QStringList m_texts;
};

// A task started now and run by the event loop while the test goes on.
template <typename T>
struct Background {
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        QElapsedTimer sinceStart;
        qint64 endedAfterMs = -1;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    QCoro::Task<void> driver;

    static QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State> state)
    {
        try {
            state->value.emplace(co_await task);
        } catch (...) {
            state->error = std::current_exception();
        }
        state->endedAfterMs = state->sinceStart.elapsed();
        state->done = true;
    }

    explicit Background(QCoro::Task<T> task)
    {
        state->sinceStart.start();
        driver = drive(std::move(task), state);
    }

    bool waitDone()
    {
        return testing::spinUntil([s = state] { return s->done; },
                                  testing::scaledForThisBuild(std::chrono::milliseconds(30'000)));
    }
    // Waits as long as `progress()` keeps changing: false only after 30 s in
    // which it stood still, however long the whole run takes.
    bool waitDone(const std::function<qint64()>& progress)
    {
        qint64 seen = progress();
        while (!waitDone()) {
            const qint64 now = progress();
            if (now == seen)
                return false;
            seen = now;
        }
        return true;
    }
    T take()
    {
        if (state->error)
            std::rethrow_exception(state->error);
        return std::move(*state->value);
    }
};

// The kind of the Failure that `error` holds, if it holds one.
inline std::optional<KavroRecordingTranscriber::Failure::Kind> failureKind(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const KavroRecordingTranscriber::Failure& failure) {
        return failure.kind();
    } catch (...) {
    }
    return std::nullopt;
}

template <typename E>
bool holds(const std::exception_ptr& error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const E&) {
        return true;
    } catch (...) {
    }
    return false;
}

} // namespace kavro::transcriptiontest
