#include "platform/KavroWebAuthentication.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QUrlQuery>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kavro {

namespace {
constexpr char kWaitForSignIn[] = "Wait for the current Apple sign-in to finish.";
constexpr char kOpenKavroVrel[] = "Open Kavro Vrel and try signing in again.";
constexpr char kExpired[] = "Apple sign-in expired. Try again.";
constexpr char kCouldNotOpen[] = "Kavro Vrel could not open Apple sign-in. Try again.";
// How often a waiting flow looks at its caller's cancellation token.
constexpr int kCancellationPollMs = 50;

// Every "attempt" item of an address, as written (percent-encoding kept).
QStringList attemptItems(const QUrl& url)
{
    return QUrlQuery(url).allQueryItemValues(QStringLiteral("attempt"), QUrl::FullyEncoded);
}

std::exception_ptr failure(const char* sentence)
{
    return std::make_exception_ptr(WebAuthenticationError(QString::fromLatin1(sentence)));
}
} // namespace

WebAuthenticationError::WebAuthenticationError(QString message)
    : Error(std::move(message), QStringLiteral("KavroVrel.WebAuthentication"))
{
}

// The result of one flow and the caller waiting for it. Shared between the
// object and the suspended caller, so the caller can be resumed (with a
// cancellation) even when the object is destroyed first.
struct KavroWebAuthentication::Flow {
    std::optional<Result> result;
    std::coroutine_handle<> waiter;

    void resume(Result outcome, const std::shared_ptr<Flow>& self)
    {
        result = std::move(outcome);
        if (!waiter)
            return; // not suspended yet: the caller picks the result up at once
        // Resumed from the event loop, never inside the call that ended the
        // flow (a socket handler, a destructor).
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self] {
                if (std::coroutine_handle<> handle = std::exchange(self->waiter, {}))
                    handle.resume();
            },
            Qt::QueuedConnection);
    }
};

struct KavroWebAuthentication::FlowAwaiter {
    std::shared_ptr<Flow> flow;

    bool await_ready() const noexcept { return flow->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { flow->waiter = handle; }
    Result await_resume() { return std::move(*flow->result); }
};

KavroWebAuthentication::KavroWebAuthentication(Opener opener, Anchor anchor, const Clock& clock, double timeLimit,
                                               QObject* parent)
    : QObject(parent)
    , m_opener(std::move(opener))
    , m_anchor(std::move(anchor))
    , m_clock(clock)
    , m_timeLimit(timeLimit)
{
}

KavroWebAuthentication::~KavroWebAuthentication()
{
    if (m_gate.operationID)
        finish(*m_gate.operationID, std::make_exception_ptr(CancellationError()), true);
}

QCoro::Task<QString> KavroWebAuthentication::authenticate(QUrl url, double deadline, CancellationToken cancellation)
{
    if (m_gate.operationID)
        throw WebAuthenticationError(QString::fromLatin1(kWaitForSignIn));
    cancellation.throwIfCancelled();

    const QUuid operation = QUuid::createUuid();
    m_gate.operationID = operation;
    m_gate.deadline = deadline;
    auto flow = std::make_shared<Flow>();
    m_continuation = flow;

    const double now = m_clock.now().timeIntervalSince1970();
    if (!m_anchor || !m_anchor() || !std::isfinite(now) || !(deadline > now)) {
        finish(operation, failure(kOpenKavroVrel), true);
    } else {
        m_anchored = true;
        m_session = url;
        m_attempt = attemptItems(url).value(0);

        const double wait = std::clamp(std::min(deadline - now, m_timeLimit), 0.0, kTimeLimit);
        m_timeout = std::make_unique<QTimer>();
        m_timeout->setSingleShot(true);
        m_timeout->setTimerType(Qt::PreciseTimer);
        connect(m_timeout.get(), &QTimer::timeout, this,
                [this, operation] { finish(operation, failure(kExpired), true); });
        m_timeout->start(static_cast<int>(std::llround(wait * 1000.0)));

        // The caller's cancellation ends the flow while it waits.
        auto* poll = new QTimer(m_timeout.get());
        connect(poll, &QTimer::timeout, this, [this, operation, cancellation] {
            if (cancellation.isCancelled())
                finish(operation, std::make_exception_ptr(CancellationError()), true);
        });
        poll->start(kCancellationPollMs);

        if (!m_opener || !m_opener(url))
            finish(operation, failure(kCouldNotOpen), true);
    }

    // Only the flow is used from here on: the object may be gone when the
    // caller resumes.
    // Named: g++ 12 may destroy a temporary of a co_await expression twice.
    FlowAwaiter waiting { flow };
    Result result = co_await waiting;
    if (auto* error = std::get_if<std::exception_ptr>(&result))
        std::rethrow_exception(*error);
    co_return std::get<QString>(std::move(result));
}

void KavroWebAuthentication::deliverCallback(const QString& callbackURL)
{
    if (!m_gate.operationID || !m_session)
        return; // nobody waits for a browser: ignored
    // The callback of another attempt does not end this one: that page was
    // opened earlier or elsewhere, and the right one may still come.
    if (m_attempt.isEmpty() || attemptItems(QUrl(callbackURL)) != QStringList {m_attempt})
        return;
    finish(*m_gate.operationID, callbackURL, false);
}

void KavroWebAuthentication::cancel()
{
    if (m_gate.operationID)
        finish(*m_gate.operationID, std::make_exception_ptr(CancellationError()), true);
}

void KavroWebAuthentication::finish(const QUuid& operation, Result result, bool cancelSession)
{
    if (!m_gate.finish(operation))
        return; // an ending of a flow that already ended
    // The desktop's browser cannot be told to close its page: cancelling the
    // session means no longer waiting for it.
    Q_UNUSED(cancelSession);
    m_session.reset();
    m_attempt.clear();
    // Deleted later: finish may run inside the timer's own signal.
    if (QTimer* timeout = m_timeout.release()) {
        timeout->stop();
        timeout->deleteLater();
    }
    std::shared_ptr<Flow> continuation = std::move(m_continuation);
    m_continuation.reset();
    m_anchored = false;
    if (continuation)
        continuation->resume(std::move(result), continuation);
}

} // namespace kavro
