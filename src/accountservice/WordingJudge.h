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
// "following"}]}, all texts) and scores every one 0: it cannot judge meaning,
// so it accepts no paraphrase unheard and leaves each question to the local
// recheck on the user's computer. The answer is {"scores":{id: 0, ...},
// "model":"jev-1.13.0","inputTokens": the body's length in bytes}. A body
// that does not decode, more than 16 questions, or a question without a text
// id gets 400 with a sentence.
Reply judgeWordingLocally(const Request& request);

} // namespace kavro::accountservice
