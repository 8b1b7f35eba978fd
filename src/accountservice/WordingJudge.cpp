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

    nlohmann::json scores = nlohmann::json::object();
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
        // No meaning is judged here: a score of 0 accepts nothing unheard
        // and sends the passage to the recheck on the user's computer.
        scores[id->get<std::string>()] = 0;
    }
    return Reply::json({{"scores", scores}, {"model", kJudgeModel}, {"inputTokens", request.body.size()}});
}

} // namespace kavro::accountservice
