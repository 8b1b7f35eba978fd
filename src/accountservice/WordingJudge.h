#pragma once

#include "accountservice/AccountServiceHttp.h"

namespace kavro::accountservice {

// The most questions one judgement request may hold (the client sends at most
// this many in a batch).
inline constexpr qsizetype kMaxJudgedQuestions = 16;
// The model name the auto edit trusts scores from.
inline constexpr char kJudgeModel[] = "jev-1.13.0";

// The wording judge of the service for one computer. It reads the auto
// edit's questions ({"questions":[{"id","reference","candidate","preceding",
// "following"}]}, all texts) and judges none of them: it cannot weigh
// meaning, so it gives no score (a score is a verdict the auto edit acts on)
// and every question stays unjudged. The answer is {"scores":{},
// "model":"jev-1.13.0","inputTokens": the body's length in bytes}; the auto
// edit takes it as a judgement that could not be made and keeps each asked
// passage for review. A body that does not decode, more than 16 questions, or
// a question without a text id gets 400 with a sentence.
Reply judgeWordingLocally(const Request& request);

} // namespace kavro::accountservice
