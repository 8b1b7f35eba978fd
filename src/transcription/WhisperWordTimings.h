#pragma once

// Word timings from the decoder's cross-attention, the way the model family's
// own alignment method makes them.
//
// After a window is decoded, its text tokens are fed once more after the start
// of transcript and "no timestamps"; the cross-attention of the alignment
// heads at the positions that predict each text token and the end of text
// (one row per token) is kept over the frames the window really holds (half
// its mel frames, 50 a second), made a distribution over those frames again,
// normalised per head over the tokens (mean 0, standard deviation 1),
// median-filtered along time (width 7, reflected at the edges), and averaged
// over the heads. Dynamic time warping over the negated matrix gives a
// monotonic path from the first token and frame to the last; a token starts at
// the frame where the path first reaches it. Tokens are joined into words at
// leading spaces; a word starts where its first token starts and ends where
// the next word (or the end of text) starts. Opening punctuation is then joined
// to the next word and closing punctuation to the previous one; the word that
// remains keeps its own times. A word's probability is the mean of its tokens'
// probabilities. Words are given to the segments holding their first token and
// clamped into them, never starting before the word before them.
//
// Values that are not finite, and rows or columns without spread, count as
// 0, so no input stops the path from being found.

#include "transcription/LocalSpeechEngine.h"
#include "transcription/WhisperDecoding.h"
#include "transcription/WhisperModelFile.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <span>
#include <utility>
#include <vector>

namespace kavro {

class WhisperTokenizer;

// The heads whose cross-attention follows the audio, as (layer, head) pairs
// in layer order. "small.en" has its own published list; any other model
// (known by its dimensions) takes every head of the upper half of the
// decoder's layers, the family's rule for a model without a list.
struct WhisperAlignmentHeads {
    QList<std::pair<int, int>> heads; // (decoder layer, head in that layer)
    int count() const { return int(heads.size()); }
};
WhisperAlignmentHeads whisperAlignmentHeads(const WhisperHyperparameters& hyperparameters);

// The cross-attention weights of the alignment heads at the positions
// `firstPosition`…`firstPosition + tokens − 1`, as the decoder reports them
// (heads × contextFrames per position and layer). Laid out head by head,
// then token by token, then frame by frame. Unreported values stay 0.
class WhisperCrossAttention {
public:
    WhisperCrossAttention(WhisperAlignmentHeads heads, int contextFrames, int firstPosition, int tokens);
    void record(int position, int layer, std::span<const float> weights);

    int heads() const { return m_heads.count(); }
    int tokens() const { return m_tokens; }
    int contextFrames() const { return m_contextFrames; }
    const std::vector<float>& weights() const { return m_weights; }
    std::vector<float>& weights() { return m_weights; }

private:
    WhisperAlignmentHeads m_heads;
    int m_contextFrames;
    int m_firstPosition;
    int m_tokens;
    std::vector<float> m_weights;
};

// The alignment matrix (tokens × frames) from the attention over the first
// `frames` frames (1 ≤ frames ≤ contextFrames).
std::vector<float> whisperAlignmentMatrix(const WhisperCrossAttention& attention, int frames);

// The minimum-cost monotonic path through `cost` (rows × columns, row by row)
// from (0, 0) to (rows − 1, columns − 1), each step one row, one column or
// both; ties go to the diagonal only when it is strictly cheaper than both,
// then to the row step, else the column step. In order; empty for an empty
// matrix.
std::vector<std::pair<int, int>> whisperDynamicTimeWarping(std::span<const float> cost, int rows, int columns);

// The frame at which each of the matrix's rows starts.
std::vector<int> whisperTokenStartFrames(std::span<const float> matrix, int rows, int columns);

// A word made of the text tokens at `tokens` (indices into the text tokens).
struct WhisperWordTokens {
    QString text;
    QList<int> tokens;
};
// Splits text tokens into words: a new word at a token that starts with a
// space or is punctuation alone (tokens that split one character stay
// together), before any punctuation is joined.
QList<WhisperWordTokens> whisperSplitWords(const WhisperTokenizer& tokenizer, std::span<const int> ids);

// Punctuation joined to the next word, and to the previous one.
QString whisperOpeningPunctuation();
QString whisperClosingPunctuation();

struct WhisperTimedWord {
    QString text;
    QList<int> tokens;
    double start = 0; // seconds from the window's start
    double end = 0;
};
// The reference's punctuation rules on timed words; joined words disappear.
QList<WhisperTimedWord> whisperMergePunctuation(QList<WhisperTimedWord> words);

// The window's segments with their words: `attention` covers the text tokens
// of every segment, in order, and the end of text; `frames` the audio frames
// the window holds. Word times are seconds of the input, never before
// `notBefore`, which is moved to the last word's start.
QList<RecognizedSegment> whisperTimedSegments(const WhisperTokenizer& tokenizer,
                                              const QList<WhisperSegment>& segments,
                                              const WhisperCrossAttention& attention, int frames,
                                              double windowOffset, double& notBefore);

// The text tokens of a window's segments, in order.
std::vector<int> whisperTextTokens(const QList<WhisperSegment>& segments);

} // namespace kavro
