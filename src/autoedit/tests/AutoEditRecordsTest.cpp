/*
 * Tests the auto-edit record types: the fixed sentence for each error kind, field-by-field
 * equality of clips and results, the silence settings' JSON form and range check, and how a single
 * word decodes from JSON. Each case table is walked with SCOPED_TRACE, so a failing row names
 * itself in the output.
 */
#include "autoedit/PhoneAutoEditClip.h"
#include "autoedit/PhoneAutoEditError.h"
#include "autoedit/PhoneAutoEditResult.h"
#include "autoedit/PhoneSilenceParams.h"
#include "base/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

// Each kind must give the same sentence through the error object's message and through the static
// text lookup, so the two paths cannot drift apart.
TEST(AutoEditRecordsTest, ErrorSentencesAreFixedPerKind)
{
    using Kind = PhoneAutoEditError::Kind;
    const struct {
        Kind kind;
        const char* text;
    } cases[] = {
        {Kind::noAnalysis, "Open the take first."},
        {Kind::speechDenied, "Allow Speech Recognition for Kavro Vrel in Settings to use Auto edit."},
        {Kind::speechUnavailable, "Speech recognition is not available on this device right now."},
        {Kind::noClips, "No speech sections were selected. Your original remains available for review. Check the "
                        "transcript and script passages before trying again."},
        {Kind::invalidSettings, "The silence settings are outside their supported ranges."},
        {Kind::invalidVerdicts, "The editing service returned incomplete or invalid take decisions. Your existing "
                                "review is retained; try again."},
        {Kind::emptyScript, "This project needs its exact reference script before bad-take analysis."},
        {Kind::scriptTooLong, "The reference script exceeds the editing service's 40,000-character limit. "
                              "Silence-only review is still available."},
        {Kind::tooManyClips, "These settings produce more than the editing service's 400 sections. Increase "
                             "minimum silence or review silence cuts manually."},
        {Kind::requestTooLarge, "The script and transcripts exceed the editing service's request size. Your "
                                "existing review is retained; silence-only review is still available."},
    };
    // Every kind listed in the table is checked three ways: the kind it reports back, its message,
    // and the static text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PhoneAutoEditError error(c.kind);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.message(), QString::fromUtf8(c.text));
        EXPECT_EQ(PhoneAutoEditError::text(c.kind), QString::fromUtf8(c.text));
    }
}

TEST(AutoEditRecordsTest, ClipsAndResultsCompareFieldByField)
{
    // A word holds its text, a start and end in seconds, and an optional confidence, here 0.9.
    const PhoneAutoEditWord word{QStringLiteral("take"), 1.0, 1.4, 0.9};
    PhoneAutoEditClip clip{1, 0.5, 2.0, QStringLiteral("take"), {word}, QStringLiteral("keep"), 0.8,
                           QStringLiteral("why"), std::nullopt, std::nullopt};
    // A clip must equal itself before any field is changed, or the inequality checks below would
    // prove nothing.
    EXPECT_EQ(clip, clip);

    // Optional fields: both absent or both equal.
    PhoneAutoEditClip other = clip;
    // Setting one optional field is enough to make the copy differ from the original.
    other.trimmedStart = 0.5;
    EXPECT_NE(clip, other);
    other = clip;
    // An empty string set into flag is still a present value, so the copy differs.
    other.flag = QString();
    EXPECT_NE(clip, other);
    // Words element by element: a confidence of 0 is not an absent one.
    other = clip;
    // The two clips now differ only inside their word lists: one word has a present 0 and the
    // other has no confidence.
    other.words[0].confidence = 0;
    clip.words[0].confidence = std::nullopt;
    EXPECT_NE(clip, other);
    // A NaN time is never equal, not even to itself.
    other = clip;
    // The defaulted comparison uses == on doubles, and NaN never compares equal, so the copy
    // differs even from itself.
    other.end = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(other, other);

    // The result's params use threshold 26. That is dB above -60 dBFS, so 26 corresponds to -60 +
    // 26 = -34 dBFS.
    PhoneAutoEditResult result{-34, 1, {26, 0.4, 0.2, 0.06}, {clip}, {QStringLiteral("notice")}, std::nullopt};
    PhoneAutoEditResult changed = result;
    EXPECT_EQ(result, changed);
    // sourceWords starts absent here, so assigning an empty list counts as a change.
    changed.sourceWords = QList<PhoneAutoEditWord>{};
    EXPECT_NE(result, changed); // an empty list is present
    changed = result;
    // A change inside the nested settings is enough to make the results differ.
    changed.params.padding = 0.07;
    EXPECT_NE(result, changed);
}

TEST(AutoEditRecordsTest, SilenceParamsJsonAndRanges)
{
    // The default settings the run tests use: threshold 26, minimum silence 0.4 s, minimum clip
    // 0.2 s, padding 0.06 s.
    const PhoneSilenceParams params{26, 0.4, 0.2, 0.06};
    const QByteArray json = JsonWriter::encode(params);
    // Keys come out in declaration order, and a whole number is written without a decimal part
    // (26, not 26.0).
    EXPECT_EQ(json, QByteArray(R"({"threshold":26,"minimumSilence":0.4,"minimumClip":0.2,"padding":0.06})"));
    // Decoding the encoded form must give back equal settings.
    EXPECT_EQ(JsonReader::decode<PhoneSilenceParams>(json), params);
    // Decoding does not check ranges, but every key is required.
    EXPECT_EQ(JsonReader::decode<PhoneSilenceParams>(
                  QByteArray(R"({"threshold":99,"minimumSilence":0,"minimumClip":-1,"padding":9,"x":1})")),
              (PhoneSilenceParams{99, 0, -1, 9}));
    // The padding key is missing, so the decode fails even though the other three values are in
    // range.
    EXPECT_THROW(JsonReader::decode<PhoneSilenceParams>(QByteArray(R"({"threshold":26,"minimumSilence":0.4,"minimumClip":0.2})")),
                 DecodingError);
    // A number written as a string is not converted, so the decode fails.
    EXPECT_THROW(JsonReader::decode<PhoneSilenceParams>(
                     QByteArray(R"({"threshold":"26","minimumSilence":0.4,"minimumClip":0.2,"padding":0})")),
                 DecodingError);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows test each bound exactly and just past it. A negative zero in a field whose bound is
    // 0 passes, and NaN or infinity fails in whichever field it appears.
    const struct {
        PhoneSilenceParams params;
        bool valid;
    } cases[] = {
        {{0, 0.05, 0, 0}, true},
        {{60, 5, 2, 0.5}, true},
        {{-0.0, 0.05, -0.0, -0.0}, true},
        {{-0.001, 0.4, 0.2, 0.06}, false},
        {{60.001, 0.4, 0.2, 0.06}, false},
        {{26, 0.049, 0.2, 0.06}, false},
        {{26, 5.001, 0.2, 0.06}, false},
        {{26, 0.4, 2.001, 0.06}, false},
        {{26, 0.4, -0.001, 0.06}, false},
        {{26, 0.4, 0.2, 0.501}, false},
        {{nan, 0.4, 0.2, 0.06}, false},
        {{26, nan, 0.2, 0.06}, false},
        {{26, 0.4, nan, 0.06}, false},
        {{26, 0.4, 0.2, nan}, false},
        {{inf, 0.4, 0.2, 0.06}, false},
    };
    for (const auto& c : cases) {
        // The trace prints all four values, so a failing row can be found without an index.
        SCOPED_TRACE(::testing::Message() << c.params.threshold << " " << c.params.minimumSilence << " "
                                        << c.params.minimumClip << " " << c.params.padding);
        EXPECT_EQ(c.params.isValid(), c.valid);
    }
}

// Word decoding: a null confidence reads as absent, unknown keys are ignored, and the word text
// keeps its spaces and punctuation. A missing end, a quoted start or a missing word makes the
// decode throw.
TEST(AutoEditRecordsTest, WordJsonEdgeCases)
{
    const struct {
        const char* json;
        // An empty optional marks a row whose JSON must throw DecodingError instead of decoding.
        std::optional<PhoneAutoEditWord> word; // nothing: the decode fails
    } cases[] = {
        {R"({"word":"so","start":1,"end":1.25,"confidence":null})", PhoneAutoEditWord{QStringLiteral("so"), 1, 1.25, std::nullopt}},
        {R"({"word":" so,","start":1,"end":1.25,"extra":[1,2]})", PhoneAutoEditWord{QStringLiteral(" so,"), 1, 1.25, std::nullopt}},
        {R"({"word":"so","start":1,"end":1.25,"confidence":0})", PhoneAutoEditWord{QStringLiteral("so"), 1, 1.25, 0.0}},
        {R"({"word":"so","start":1})", std::nullopt},
        {R"({"word":"so","start":"1","end":1.25})", std::nullopt},
        {R"({"start":1,"end":1.25})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.word) {
            // Equality alone would not show whether a 0 survived as a present value, so presence
            // is compared separately below.
            const auto decoded = JsonReader::decode<PhoneAutoEditWord>(QByteArray(c.json));
            EXPECT_EQ(decoded, *c.word);
            // A confidence of 0 is not an absent one.
            EXPECT_EQ(decoded.confidence.has_value(), c.word->confidence.has_value());
        } else {
            // Only rows without an expected word reach this branch.
            EXPECT_THROW(JsonReader::decode<PhoneAutoEditWord>(QByteArray(c.json)), DecodingError);
        }
    }
    // A record that embeds a bad word fails as a whole.
    EXPECT_THROW(JsonReader::decode<QList<PhoneAutoEditWord>>(
                     QByteArray(R"([{"word":"a","start":0,"end":1},{"word":"b","start":1}])")),
                 DecodingError);
    // An absent confidence is left out of the output, not written as null.
    EXPECT_EQ(JsonWriter::encode(PhoneAutoEditWord{QStringLiteral("so"), 1, 1.25, std::nullopt}),
              QByteArray(R"({"word":"so","start":1,"end":1.25})"));
}

} // namespace
} // namespace kavro
