#pragma once

#include <QtCore/QByteArray>

namespace kavro::testing {

// The account service's own wording judge answering one
// "edit/script-judgments" body (status 200 expected): the auto edit's tests
// hand its answer to a run without a server in between.
QByteArray localWordingJudgeAnswer(const QByteArray& body);

} // namespace kavro::testing
