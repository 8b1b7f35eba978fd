#pragma once

#include "base/CancellationToken.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "platform/KavroSignInGate.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QUuid>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace kavro {

// A browser step of the sign-in that did not produce a callback address; the
// message is the sentence shown to the user.
class WebAuthenticationError : public Error {
public:
    explicit WebAuthenticationError(QString message);
};

// The browser step of the sign-in: opens the service's sign-in page in the
// user's browser and waits for the browser to come back with the callback
// address (scheme "kavrovrel-auth"), one flow at a time, with a hard time
// limit and clean cancellation. It does not look inside either address; the
// sign-in checks both.
//
// On Linux the browser is the desktop's default browser and the way back is
// the desktop entry registered for the callback scheme: the desktop starts a
// second process with the address, which hands it over the single-instance
// socket (KavroSingleInstance::callbackReceived); the composition root passes
// it to deliverCallback(). The browser cannot be closed from here and closing
// it is not seen: a flow ends with the callback of its own attempt, Cancel,
// the time limit, or the opener refusing. The only thing it reads of the two
// addresses is their "attempt" item: a callback of another attempt (an old
// page's, another device's) is ignored and the flow keeps waiting.
//
// Main thread only.
class KavroWebAuthentication : public QObject {
    Q_OBJECT
public:
    // Opens an address in the browser; false when it could not be opened. The
    // application passes QDesktopServices::openUrl; tests pass a scripted
    // browser.
    using Opener = std::function<bool(const QUrl&)>;
    // Whether a window of the application is shown for the browser to return
    // to.
    using Anchor = std::function<bool()>;
    // The one outcome of a flow: the callback address as received, or an error.
    using Result = std::variant<QString, std::exception_ptr>;

    static constexpr double kTimeLimit = 600.0;
    static constexpr char kCallbackScheme[] = "kavrovrel-auth";

    // `timeLimit` caps every flow (tests shorten it); `clock` gives the wall
    // clock the deadline is compared with.
    KavroWebAuthentication(Opener opener, Anchor anchor, const Clock& clock, double timeLimit = kTimeLimit,
                           QObject* parent = nullptr);
    ~KavroWebAuthentication() override;

    // Opens `url` and returns the callback address the browser came back
    // with. `deadline` (seconds since 1970) ends the flow with "Apple sign-in
    // expired. Try again.", but never later than the time limit from now.
    // Throws WebAuthenticationError with the sentence of the failure, or
    // CancellationError when `cancellation` was cancelled or cancel() ended
    // the flow. A second call while a flow waits fails at once with "Wait for
    // the current Apple sign-in to finish." and leaves that flow alone.
    QCoro::Task<QString> authenticate(QUrl url, double deadline, CancellationToken cancellation = {});

    // The callback address that arrived from the browser: ends the waiting
    // flow with it when its "attempt" item is that of the flow's launch
    // address. Ignored when no flow waits or it belongs to another attempt.
    void deliverCallback(const QString& callbackURL);
    // Ends the waiting flow, if any, with CancellationError (the account
    // screen's Cancel, or its disappearing).
    void cancel();
    // Ends flow `operation` with `result`, exactly once: a later ending of
    // the same flow, or of an earlier one, is ignored. `cancelSession` asks
    // the browser to stop; here that only means no longer waiting.
    void finish(const QUuid& operation, Result result, bool cancelSession);

    const KavroSignInGate& gate() const { return m_gate; }
    bool isWaiting() const { return m_gate.operationID.has_value(); }

private:
    struct Flow;
    struct FlowAwaiter;

    Opener m_opener;
    Anchor m_anchor;
    const Clock& m_clock;
    double m_timeLimit;

    KavroSignInGate m_gate;
    // The browser flow of the current operation (its address), if opened.
    std::optional<QUrl> m_session;
    // The "attempt" item of m_session, as written in the address.
    QString m_attempt;
    // The waiting caller, resumed once with the flow's result.
    std::shared_ptr<Flow> m_continuation;
    // The time limit of the current flow.
    std::unique_ptr<QTimer> m_timeout;
    bool m_anchored = false;
};

} // namespace kavro
