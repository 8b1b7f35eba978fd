/*
 * Builds the request a client would post to the script-judgments endpoint, runs the account
 * service's local judge on it, and returns the reply body; any status but 200 throws with the
 * body.
 */
#include "testing/LocalWordingJudge.h"

#include "accountservice/WordingJudge.h"

#include <stdexcept>

namespace kavro::testing {

QByteArray localWordingJudgeAnswer(const QByteArray& body)
{
    accountservice::Request request;
    request.method = "POST";
    request.path = QStringLiteral("edit/script-judgments");
    request.target = QStringLiteral("/api/edit/script-judgments");
    request.body = body;
    const accountservice::Reply reply = accountservice::judgeWordingLocally(request);
    if (reply.status != 200)
        throw std::runtime_error("the local wording judge refused the request: " + reply.body.toStdString());
    return reply.body;
}

} // namespace kavro::testing
