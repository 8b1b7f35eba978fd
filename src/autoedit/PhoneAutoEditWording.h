#pragma once

#include "autoedit/KavroScriptTakePlanner.h"
#include "base/CancellationToken.h"
#include "base/Json.h"
#include "model/PhoneAutoEditBackend.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro::PhoneAutoEdit {

// One batch of wording questions sent to the account service.
struct PhraseRequest {
    QList<KavroScriptTakePlanner::SemanticQuestion> questions;

    void toJson(JsonWriter& json) const;
};

// The service's answer: a meaning score per question id and the judging
// model. Other keys are ignored.
struct PhraseAnswer {
    QHash<QString, double> scores;
    // The ids of "scores" as the answer lists them: an id named twice is
    // here twice, while `scores` holds it once.
    QStringList listedIDs;
    QString model;
    std::optional<double> inputTokens;

    // From a parsed document, where a repeated key is already gone: the
    // listed ids are the keys of `scores`.
    static PhraseAnswer fromJson(const JsonReader& json);
    // From the answer's bytes, with the ids as listed. Throws DecodingError.
    static PhraseAnswer decode(QByteArrayView bytes);
};

// The outcome of one wording question, kept for support and for the user.
struct WordingDiagnostic {
    QString id;
    QString reference;
    QString primaryTranscript;
    double sourceStart = 0;
    double sourceEnd = 0;
    QString model;
    std::optional<double> score;
    std::optional<QString> alternateProvider;
    std::optional<QString> alternateTranscript;
    // "equivalent", "mismatch", "unavailable", "semantic-accepted" or
    // "semantic-unavailable".
    QString resolution;

    static WordingDiagnostic fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const WordingDiagnostic&, const WordingDiagnostic&) = default;
};

struct WordingDiagnostics {
    qint64 version = 1;
    QString sourceSHA256;
    qint64 sourceBytes = 0;
    QList<WordingDiagnostic> questions;

    static WordingDiagnostics fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const WordingDiagnostics&, const WordingDiagnostics&) = default;
};

// The only judging model whose scores the edit trusts.
inline constexpr char judgeModel[] = "jev-1.13.0";
inline constexpr char judgmentPath[] = "edit/script-judgments";
inline constexpr double judgmentTimeout = 60;
inline constexpr qint64 maximumBatchQuestions = 16;
inline constexpr qint64 maximumRequestBytes = 60000;
inline constexpr qint64 maximumDiagnostics = 32;
inline constexpr qint64 maximumDiagnosticsBytes = 131072;
inline constexpr char diagnosticsFileName[] = "script-wording-diagnostics-v1.json";

// Flag texts of the judgement and of the local recheck.
QString judgementFlag();
QString recheckFlag();

using Progress = std::function<void(const QString& text)>;
using IsCurrent = std::function<QCoro::Task<bool>()>;

// The end (exclusive) of the batch starting at `start`: at most 16 questions
// whose encoded request is at most 60,000 bytes. Throws
// PhoneAutoEditError(requestTooLarge) when the question at `start` alone is
// larger.
qint64 batchEnd(const QList<KavroScriptTakePlanner::SemanticQuestion>& questions, qint64 start);

// Merges `answer` into `scores` when it lists exactly the batch's ids, each
// once, with finite scores in 0...1 from the trusted model; otherwise throws
// PhoneAutoEditError(invalidVerdicts) and leaves `scores` unchanged.
void acceptJudgments(const PhraseAnswer& answer, const QList<KavroScriptTakePlanner::SemanticQuestion>& batch,
                     KavroScriptTakePlanner::Scores& scores);

struct Judgement {
    KavroScriptTakePlanner::Scores scores;
    QStringList flags;
};

// Sends the questions (the prepared data's semanticQuestions, taken by value
// so the coroutine owns them) in batches; `backend` must outlive the task.
// Sent one after another, and keeps the accepted
// scores. Any failure but cancellation ends the judgement with the scores
// accepted so far and the judgement flag. Throws only CancellationError.
QCoro::Task<Judgement> judgeWording(QList<KavroScriptTakePlanner::SemanticQuestion> questions,
                                    PhoneAutoEditBackend& backend,
                                    Progress progress, CancellationToken cancellation);

// The diagnostic of one check from what the judgement and the recheck found.
WordingDiagnostic wordingResolution(const KavroScriptTakePlanner::WordingCheck& check,
                                    const KavroScriptTakePlanner::Scores& scores,
                                    const QHash<QString, QString>& alternateProviders,
                                    const KavroScriptTakePlanner::Alternates& alternateWords,
                                    const QHash<QString, KavroScriptTakePlanner::WordingResolution>& resolutions);

// Writes the diagnostics atomically as diagnosticsFileName in `folder`,
// unless they encode to more than 131,072 bytes or `isCurrent` answers false
// (then nothing is written and nothing thrown). Throws CancellationError and
// the file system's errors.
QCoro::Task<void> writeWordingDiagnostics(WordingDiagnostics diagnostics, IsCurrent isCurrent, QString folder,
                                          CancellationToken cancellation);

} // namespace kavro::PhoneAutoEdit
