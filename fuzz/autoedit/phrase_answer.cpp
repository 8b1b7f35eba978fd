// Feeds the account service's answer to one batch of wording questions, from
// the fuzzer's bytes, through the answer decoder and its acceptance. The
// first bytes choose the batch (up to 17 questions with short ids, which may
// repeat); the rest is the answer body. Decoding may only fail with
// DecodingError, acceptance only with invalidVerdicts; an accepted answer
// must hold exactly the batch's ids, each with a finite score in 0...1, from
// the trusted model, and a refused one must leave the scores as they were.
#include "autoedit/PhoneAutoEditError.h"
#include "autoedit/PhoneAutoEditWording.h"

#include <QtCore/QSet>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using namespace kavro;
using namespace kavro::PhoneAutoEdit;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    QList<KavroScriptTakePlanner::SemanticQuestion> batch;
    const int count = input.ConsumeIntegralInRange(0, 17);
    for (int i = 0; i < count; ++i) {
        const std::string id = input.ConsumeRandomLengthString(12);
        batch.append({QString::fromUtf8(id.data(), qsizetype(id.size())), QStringLiteral("the script"),
                      QStringLiteral("the words"), QString(), QString()});
    }
    const std::string body = input.ConsumeRemainingBytesAsString();

    PhraseAnswer answer;
    try {
        answer = PhraseAnswer::decode(QByteArrayView(body.data(), qsizetype(body.size())));
    } catch (const DecodingError&) {
        return 0;
    }

    // Scores of an earlier batch, which a refused answer must not touch.
    KavroScriptTakePlanner::Scores scores{{QStringLiteral("earlier"), 0.5}};
    const KavroScriptTakePlanner::Scores before = scores;
    try {
        acceptJudgments(answer, batch, scores);
    } catch (const PhoneAutoEditError& error) {
        check(error.kind() == PhoneAutoEditError::Kind::invalidVerdicts);
        check(scores == before);
        return 0;
    }
    QSet<QString> ids;
    for (const auto& question : batch)
        ids.insert(question.id);
    check(answer.model == QLatin1String(judgeModel));
    check(QSet<QString>(answer.scores.keyBegin(), answer.scores.keyEnd()) == ids);
    check(answer.listedIDs.size() == ids.size());
    for (const QString& id : ids) {
        check(scores.contains(id));
        const double score = scores.value(id);
        check(std::isfinite(score) && score >= 0 && score <= 1);
    }
    check(scores.size() == ids.size() + (ids.contains(QStringLiteral("earlier")) ? 0 : 1));
    return 0;
}
