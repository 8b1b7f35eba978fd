/*
 * Runs the semantic judgement of wording questions and records what it found. judgeWording splits
 * the questions into size-limited batches with batchEnd, posts each batch to the account service,
 * decodes the reply with PhraseAnswer::decode and merges it through acceptJudgments, stopping
 * softly at the first bad batch. wordingResolution then combines those scores with the local
 * recheck's alternate words into one WordingDiagnostic per check. writeWordingDiagnostics saves
 * the collected diagnostics as a size-capped JSON file, but only while the context is still
 * current.
 */
#include "autoedit/PhoneAutoEditWording.h"

#include "autoedit/PhoneAutoEditError.h"
#include "base/Async.h"
#include "base/Files.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <cmath>

namespace kavro::PhoneAutoEdit {

using KavroScriptTakePlanner::SemanticQuestion;

void PhraseRequest::toJson(JsonWriter& json) const
{
    json.write("questions", questions);
}

PhraseAnswer PhraseAnswer::fromJson(const JsonReader& json)
{
    PhraseAnswer answer;
    answer.scores = json.read<QHash<QString, double>>("scores");
    // A parsed document has already folded repeated keys, so here the listed ids can only be the
    // keys of the hash; decode replaces them with the ids as they were actually written.
    answer.listedIDs = answer.scores.keys();
    answer.model = json.read<QString>("model");
    answer.inputTokens = json.readOptional<double>("inputTokens");
    return answer;
}

PhraseAnswer PhraseAnswer::decode(QByteArrayView bytes)
{
    // The fields come from this first parse, which throws on bad input; the second pass below only
    // collects key names.
    PhraseAnswer answer = JsonReader::decode<PhraseAnswer>(bytes);
    // The document keeps one value per key; the keys of "scores" are
    // collected as the parser meets them, before that happens.
    QStringList listed;
    bool inScores = false;
    const nlohmann::json::parser_callback_t collect = [&](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
        if (event == nlohmann::json::parse_event_t::key) {
            // Depth 1 holds the top-level keys, so inScores turns on at "scores" and off at the
            // next top-level key. Keys at depth 2 seen in between are the ids of "scores": for
            // example, {"scores":{"a":1,"a":0}} lists "a" twice.
            if (depth == 1)
                inScores = parsed == "scores";
            else if (depth == 2 && inScores)
                listed.append(QString::fromStdString(parsed.get<std::string>()));
        }
        return true;
    };
    // With exceptions turned off this pass cannot throw, and the parsed value is discarded; only
    // `listed` is used.
    const nlohmann::json reparsed = nlohmann::json::parse(bytes.begin(), bytes.end(), collect, /*allow_exceptions=*/false);
    Q_UNUSED(reparsed);
    answer.listedIDs = listed;
    return answer;
}

WordingDiagnostic WordingDiagnostic::fromJson(const JsonReader& json)
{
    WordingDiagnostic d;
    d.id = json.read<QString>("id");
    d.reference = json.read<QString>("reference");
    d.primaryTranscript = json.read<QString>("primaryTranscript");
    d.sourceStart = json.read<double>("sourceStart");
    d.sourceEnd = json.read<double>("sourceEnd");
    d.model = json.read<QString>("model");
    d.score = json.readOptional<double>("score");
    d.alternateProvider = json.readOptional<QString>("alternateProvider");
    d.alternateTranscript = json.readOptional<QString>("alternateTranscript");
    d.resolution = json.read<QString>("resolution");
    return d;
}

void WordingDiagnostic::toJson(JsonWriter& json) const
{
    json.write("id", id);
    json.write("reference", reference);
    json.write("primaryTranscript", primaryTranscript);
    json.write("sourceStart", sourceStart);
    json.write("sourceEnd", sourceEnd);
    json.write("model", model);
    json.write("score", score);
    json.write("alternateProvider", alternateProvider);
    json.write("alternateTranscript", alternateTranscript);
    json.write("resolution", resolution);
}

WordingDiagnostics WordingDiagnostics::fromJson(const JsonReader& json)
{
    WordingDiagnostics d;
    d.version = json.read<qint64>("version");
    d.sourceSHA256 = json.read<QString>("sourceSHA256");
    d.sourceBytes = json.read<qint64>("sourceBytes");
    d.questions = json.read<QList<WordingDiagnostic>>("questions");
    return d;
}

void WordingDiagnostics::toJson(JsonWriter& json) const
{
    json.write("version", version);
    json.write("sourceSHA256", sourceSHA256);
    json.write("sourceBytes", sourceBytes);
    json.write("questions", questions);
}

QString judgementFlag()
{
    return QStringLiteral("Some wording checks could not finish. The local script edit is available; check its "
                          "flagged passages before exporting.");
}

QString recheckFlag()
{
    return QStringLiteral("A short wording disagreement could not be rechecked locally. The complete uncertain "
                          "passage remains available for review.");
}

qint64 batchEnd(const QList<SemanticQuestion>& questions, qint64 start)
{
    // Measured with the same writer the backend sends with, so the limit
    // holds for the bytes that actually go out.
    for (qint64 end = std::min<qint64>(start + maximumBatchQuestions, questions.size()); end > start; --end) {
        // Tries the longest allowed batch first and drops one question at a time. With 50
        // questions and start 32, the first try is questions 32…47, then 32…46, and so on until
        // the encoding fits.
        const PhraseRequest request{ questions.mid(start, end - start) };
        if (JsonWriter::encode(request).size() <= maximumRequestBytes)
            return end;
    }
    // Reached when even the single question at `start` is too large, and also when `start` is
    // already at the end of the list, because the loop then never runs.
    throw PhoneAutoEditError(PhoneAutoEditError::Kind::requestTooLarge);
}

void acceptJudgments(const PhraseAnswer& answer, const QList<SemanticQuestion>& batch,
                     KavroScriptTakePlanner::Scores& scores)
{
    QSet<QString> ids;
    for (const SemanticQuestion& question : batch)
        ids.insert(question.id);
    // The listed ids, repeats included, must be the batch's: an id named
    // twice is an answer that does not match its questions, even though the
    // hash of scores holds it once.
    bool valid = answer.model == QLatin1String(judgeModel) && answer.listedIDs.size() == ids.size()
        && answer.scores.size() == ids.size() && QSet<QString>(answer.listedIDs.begin(), answer.listedIDs.end()) == ids;
    // Each score must also be finite and within 0…1, so 0.5 passes while 1.2 or NaN rejects the
    // whole answer.
    for (auto it = answer.scores.cbegin(); valid && it != answer.scores.cend(); ++it)
        valid = ids.contains(it.key()) && std::isfinite(it.value()) && it.value() >= 0 && it.value() <= 1;
    if (!valid)
        throw PhoneAutoEditError(PhoneAutoEditError::Kind::invalidVerdicts);
    // Scores are merged only after the whole answer has passed. A rejected batch therefore adds
    // none of its own and leaves the earlier batches' scores in place.
    for (auto it = answer.scores.cbegin(); it != answer.scores.cend(); ++it)
        scores.insert(it.key(), it.value());
}

QCoro::Task<Judgement> judgeWording(QList<KavroScriptTakePlanner::SemanticQuestion> questions,
                                    PhoneAutoEditBackend& backend,
                                    Progress progress, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    Judgement judgement;
    // Returning here also keeps batchEnd from being called at start 0 of an empty list, where it
    // would throw requestTooLarge.
    if (questions.isEmpty())
        co_return judgement;
    bool failed = false;
    try {
        if (progress)
            progress(QStringLiteral("Checking uncertain wording…"));
        cancellation.throwIfCancelled();
        qint64 start = 0;
        while (true) {
            // A requestTooLarge from batchEnd is caught below like any other failure, so an
            // oversized question ends the judging softly.
            const qint64 end = batchEnd(questions, start);
            const QList<SemanticQuestion> batch = questions.mid(start, end - start);
            // Named: g++ 12 mishandles temporaries inside a co_await expression.
            // The answer's bytes are decoded here so that its ids are seen as listed.
            QCoro::Task<QByteArray> pending = backend.performAutoEditRequestData(
                QString::fromLatin1(judgmentPath), JsonWriter::encode(PhraseRequest{ batch }), judgmentTimeout);
            const QByteArray reply = co_await std::move(pending);
            const PhraseAnswer answer = PhraseAnswer::decode(reply);
            acceptJudgments(answer, batch, judgement.scores);
            // Cancellation is checked only between batches; after the last batch the loop ends
            // without another check.
            if (end >= questions.size())
                break;
            cancellation.throwIfCancelled();
            start = end;
        }
    } catch (const CancellationError&) {
        // Cancellation is the one exception passed on. This handler must come before the
        // catch-all, which would otherwise swallow it.
        throw;
    } catch (...) {
        // Any other failure ends the judgement softly: the scores accepted so
        // far stay, the rest of the questions go unjudged.
        failed = true;
    }
    if (failed)
        judgement.flags = QStringList{ judgementFlag() };
    co_return judgement;
}

WordingDiagnostic wordingResolution(const KavroScriptTakePlanner::WordingCheck& check,
                                    const KavroScriptTakePlanner::Scores& scores,
                                    const QHash<QString, QString>& alternateProviders,
                                    const KavroScriptTakePlanner::Alternates& alternateWords,
                                    const QHash<QString, KavroScriptTakePlanner::WordingResolution>& resolutions)
{
    WordingDiagnostic d;
    d.id = check.id;
    d.reference = check.reference;
    d.primaryTranscript = check.candidate;
    d.sourceStart = check.sourceStart;
    d.sourceEnd = check.sourceEnd;
    d.model = QString::fromLatin1(judgeModel);
    // A missing entry leaves its optional field empty, and the resolution below uses that to tell
    // the cases apart.
    if (const auto score = scores.constFind(check.id); score != scores.cend())
        d.score = score.value();
    if (const auto provider = alternateProviders.constFind(check.id); provider != alternateProviders.cend())
        d.alternateProvider = provider.value();
    const auto words = alternateWords.constFind(check.id);
    if (words != alternateWords.cend()) {
        QStringList texts;
        // Only the first maximumAlternateWords words make up the transcript, so the text of a
        // longer rechecked window is cut short.
        for (qint64 i = 0; i < std::min<qint64>(words->size(), KavroScriptTakePlanner::maximumAlternateWords); ++i)
            texts += words->at(i).word;
        d.alternateTranscript = texts.join(QLatin1Char(' '));
        const auto resolution = resolutions.constFind(check.id);
        // When alternate words exist, the recheck's own resolution is used; if it has none, the
        // raw value of unavailable is used instead.
        d.resolution = resolution == resolutions.cend()
                           ? rawValue(KavroScriptTakePlanner::WordingResolution::unavailable)
                           : rawValue(resolution.value());
    } else if (d.score && KavroScriptTakePlanner::isAcceptedScore(d.score)) {
        d.resolution = QStringLiteral("semantic-accepted");
    } else if (d.score) {
        d.resolution = QStringLiteral("unavailable");
    } else {
        d.resolution = QStringLiteral("semantic-unavailable");
    }
    return d;
}

QCoro::Task<void> writeWordingDiagnostics(WordingDiagnostics diagnostics, IsCurrent isCurrent, QString folder,
                                          CancellationToken cancellation)
{
    const QByteArray data = JsonWriter::encode(diagnostics);
    // Diagnostics that are too large are dropped without being written or thrown. The size is
    // measured on the encoded bytes before any other step.
    if (data.size() > maximumDiagnosticsBytes)
        co_return;
    QCoro::Task<bool> asking = isCurrent();
    if (!co_await std::move(asking))
        co_return;
    cancellation.throwIfCancelled();
    // The file system's work stays off the caller's (main) thread.
    const auto write = [folder, data] {
        createFolder(folder);
        writeFileAtomically(QDir(folder).filePath(QString::fromLatin1(diagnosticsFileName)), data);
    };
    QCoro::Task<void> writing = runOnWorker(write);
    co_await std::move(writing);
}

} // namespace kavro::PhoneAutoEdit
