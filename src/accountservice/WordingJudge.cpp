#include "accountservice/WordingJudge.h"

namespace kavro::accountservice {

Reply judgeWordingLocally(const Request& request)
{
    const nlohmann::json body = request.json();
    const auto unreadable = [] { return Reply::error(400, QStringLiteral("The wording questions could not be read.")); };
    if (!body.is_object())
        return unreadable();
    const auto questions = body.find("questions");
    if (questions == body.end() || !questions->is_array())
        return unreadable();
    if (qsizetype(questions->size()) > kMaxJudgedQuestions)
        return Reply::error(400, QStringLiteral("A request holds at most 16 wording questions."));

    for (const nlohmann::json& question : *questions) {
        if (!question.is_object())
            return unreadable();
        const auto id = question.find("id");
        if (id == question.end() || !id->is_string())
            return Reply::error(400, QStringLiteral("Every wording question needs a text id."));
        for (const char* key : {"reference", "candidate", "preceding", "following"}) {
            const auto text = question.find(key);
            if (text == question.end() || !text->is_string())
                return unreadable();
        }
    }
    // Nothing here can judge meaning, so no question gets a score: a score
    // is a verdict, and one of 0 would have the auto edit remove a clearly
    // spoken paraphrase once a second hearing heard the same words. An answer
    // without scores is what a service that could not judge gives, and the
    // auto edit keeps every such passage for the user to review.
    return Reply::json({{"scores", nlohmann::json::object()}, {"model", kJudgeModel},
                        {"inputTokens", request.body.size()}});
}

} // namespace kavro::accountservice
