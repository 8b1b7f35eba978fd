/*
 * Times each word of decoded segments from the decoder's cross-attention. While decoding,
 * WhisperCrossAttention::record keeps the chosen heads' weights for each token position.
 * whisperTimedSegments then gathers the text tokens, builds one token-by-frame matrix
 * (whisperAlignmentMatrix) and runs dynamic time warping on it to find where each token starts. It
 * splits the tokens into words and merges punctuation into them, then gives the words back to
 * their segments with clamped times. The recording must cover exactly the text tokens plus the end
 * of text, or the segments come back without words.
 */
#include "transcription/WhisperWordTimings.h"

#include "transcription/WhisperTokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kavro {

namespace {

constexpr int medianWidth = 7;
// Frames are 0.02 s apart: a token starting at frame 150 starts 3.0 s into the window.
constexpr double audioFramesPerSecond = 50;

// Keeps a stray NaN or infinity from spoiling every sum it enters.
float finiteOrZero(float v)
{
    return std::isfinite(v) ? v : 0.0f;
}

// True when `bytes` end on a complete UTF-8 character (or hold an invalid
// sequence that no further byte would complete).
bool completeUtf8(const QByteArray& bytes)
{
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        // Lead bytes 0xF0–0xF7 open 4-byte characters, 0xE0–0xEF 3-byte ones and 0xC0–0xDF 2-byte
        // ones; ASCII, stray continuation bytes and 0xF8–0xFF count as one byte.
        const auto lead = quint8(bytes[i]);
        int length = 1;
        if (lead >= 0xF0 && lead < 0xF8)
            length = 4;
        else if (lead >= 0xE0)
            length = lead < 0xF0 ? 3 : 1;
        else if (lead >= 0xC0)
            length = 2;
        int present = 1;
        while (present < length && i + present < n && (quint8(bytes[i + present]) & 0xC0) == 0x80)
            ++present;
        // Only a character cut off by the end of the buffer makes it incomplete. For example "é"
        // is C3 A9: C3 alone gives false, while C3 41 moves on past the broken character and gives
        // true.
        if (present < length && i + present == n)
            return false;
        i += present;
    }
    return true;
}

// Medians of 7 along each row of `rows` rows of `columns`, reflected at the
// edges; rows of 3 values or fewer stay as they are.
void medianFilter(std::vector<float>& values, qsizetype rows, int columns)
{
    constexpr int half = medianWidth / 2;
    // Reflection needs more columns than half, or the mirrored index would leave the row.
    if (columns <= half)
        return;
    std::vector<float> padded(std::size_t(columns + 2 * half));
    float window[medianWidth];
    for (qsizetype r = 0; r < rows; ++r) {
        float* row = values.data() + r * columns;
        for (int i = 0; i < columns + 2 * half; ++i) {
            // Mirrors without repeating the edge: for columns 5, row [a b c d e] pads to [d c b a
            // b c d e d c b].
            int k = i - half;
            if (k < 0)
                k = -k;
            else if (k >= columns)
                k = 2 * (columns - 1) - k;
            padded[std::size_t(i)] = row[k];
        }
        for (int c = 0; c < columns; ++c) {
            // Copied out because nth_element reorders the range it works on; afterwards window[3]
            // is the median of the 7.
            std::copy_n(padded.begin() + c, medianWidth, window);
            std::nth_element(window, window + half, window + medianWidth);
            row[c] = window[half];
        }
    }
}

// Python's `str.strip() in string.punctuation`: a substring test, true for
// the empty text.
bool isPunctuationToken(const QString& text)
{
    // contains() tests for a substring, so "()" and whitespace-only or empty text count as
    // punctuation too.
    static const QString punctuation = QStringLiteral("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    return punctuation.contains(text.trimmed());
}

} // namespace

WhisperAlignmentHeads whisperAlignmentHeads(const WhisperHyperparameters& hyperparameters)
{
    // The English-only model of state 768 with 12 layers of 12 heads is
    // "small.en", the pinned model; its heads as its publishers list them.
    const bool smallEnglish = hyperparameters.vocabularySize == WhisperModelFile::englishVocabularySize &&
                              hyperparameters.textState == 768 && hyperparameters.textLayers == 12 &&
                              hyperparameters.textHeads == 12 && hyperparameters.audioState == 768 &&
                              hyperparameters.audioLayers == 12 && hyperparameters.audioHeads == 12;
    if (smallEnglish) {
        return {{{6, 6}, {7, 0}, {7, 3}, {7, 8}, {8, 2}, {8, 5}, {8, 7}, {9, 0}, {9, 4}, {9, 8}, {9, 10}, {10, 0},
                 {10, 1}, {10, 2}, {10, 3}, {10, 6}, {10, 11}, {11, 2}, {11, 4}}};
    }
    WhisperAlignmentHeads all;
    // Negative counts give no heads. For other shapes every head of the upper half of the text
    // layers is used: 4 layers of 6 heads give layers 2 and 3, 12 heads.
    const int layers = std::max(0, int(hyperparameters.textLayers));
    const int heads = std::max(0, int(hyperparameters.textHeads));
    for (int layer = layers / 2; layer < layers; ++layer) {
        for (int head = 0; head < heads; ++head)
            all.heads.append({layer, head});
    }
    return all;
}

// Weights are laid out [alignment head][token][frame] and start at zero, so tokens never recorded
// stay zero.
WhisperCrossAttention::WhisperCrossAttention(WhisperAlignmentHeads heads, int contextFrames, int firstPosition,
                                             int tokens)
    : m_heads(heads), m_contextFrames(std::max(0, contextFrames)), m_firstPosition(firstPosition),
      m_tokens(std::max(0, tokens)),
      m_weights(std::size_t(heads.count()) * std::size_t(m_tokens) * std::size_t(m_contextFrames), 0.0f)
{
}

// Positions are mapped to token rows from firstPosition: with firstPosition 3, position 5 fills
// row 2. Positions outside the rows are ignored. `weights` holds one block of contextFrames per
// head of the layer. A listed head of another layer, or one whose block lies past the end, is left
// alone.
void WhisperCrossAttention::record(int position, int layer, std::span<const float> weights)
{
    const int token = position - m_firstPosition;
    if (token < 0 || token >= m_tokens)
        return;
    const std::size_t frames = std::size_t(m_contextFrames);
    for (qsizetype i = 0; i < m_heads.heads.size(); ++i) {
        const auto [headLayer, h] = m_heads.heads[i];
        if (headLayer != layer || h < 0 || weights.size() < (std::size_t(h) + 1) * frames)
            continue;
        std::copy_n(weights.begin() + std::ptrdiff_t(std::size_t(h) * frames), frames,
                    m_weights.begin() + std::ptrdiff_t((std::size_t(i) * std::size_t(m_tokens) + std::size_t(token)) * frames));
    }
}

std::vector<float> whisperAlignmentMatrix(const WhisperCrossAttention& attention, int frames)
{
    const int heads = attention.heads();
    const int tokens = attention.tokens();
    frames = std::clamp(frames, 0, attention.contextFrames());
    std::vector<float> matrix(std::size_t(tokens) * std::size_t(frames), 0.0f);
    if (heads == 0 || tokens == 0 || frames == 0)
        return matrix;

    std::vector<float> head(matrix.size());
    for (int h = 0; h < heads; ++h) {
        // The weights over the frames kept, as a distribution over them again
        // (what the softmax over those frames alone gives).
        for (int t = 0; t < tokens; ++t) {
            const float* from = attention.weights().data() +
                                (std::size_t(h) * std::size_t(tokens) + std::size_t(t)) *
                                    std::size_t(attention.contextFrames());
            float* row = head.data() + std::size_t(t) * std::size_t(frames);
            // Clamps negatives and non-finite values to 0, then rescales the kept frames: [0.2,
            // 0.2] kept of [0.2, 0.2, 0.1] sum to 0.4 and become [0.5, 0.5]. A row summing to 0
            // becomes all zeros.
            double sum = 0;
            for (int f = 0; f < frames; ++f) {
                row[f] = std::max(0.0f, finiteOrZero(from[f]));
                sum += row[f];
            }
            const bool usable = sum > 0 && std::isfinite(sum);
            for (int f = 0; f < frames; ++f)
                row[f] = usable ? float(row[f] / sum) : 0.0f;
        }
        // Mean 0 and standard deviation 1 over the tokens, frame by frame.
        for (int f = 0; f < frames; ++f) {
            double mean = 0;
            for (int t = 0; t < tokens; ++t)
                mean += head[std::size_t(t) * std::size_t(frames) + std::size_t(f)];
            // Uses the population deviation (divided by tokens). A frame with the same value for
            // every token has deviation 0 and becomes zeros.
            mean /= tokens;
            double variance = 0;
            for (int t = 0; t < tokens; ++t) {
                const double d = head[std::size_t(t) * std::size_t(frames) + std::size_t(f)] - mean;
                variance += d * d;
            }
            const double deviation = std::sqrt(variance / tokens);
            for (int t = 0; t < tokens; ++t) {
                float& v = head[std::size_t(t) * std::size_t(frames) + std::size_t(f)];
                v = deviation > 0 && std::isfinite(deviation) ? finiteOrZero(float((v - mean) / deviation)) : 0.0f;
            }
        }
        // Smooths each token's row along the frames.
        medianFilter(head, tokens, frames);
        // Dividing each head by the head count leaves the mean over heads.
        for (std::size_t i = 0; i < matrix.size(); ++i)
            matrix[i] += head[i] / float(heads);
    }
    return matrix;
}

// Finds the monotone path from (0, 0) to (rows − 1, columns − 1) with the least summed cost,
// stepping by one row, one column or both. Too-short or empty input gives an empty path.
std::vector<std::pair<int, int>> whisperDynamicTimeWarping(std::span<const float> cost, int rows, int columns)
{
    if (rows <= 0 || columns <= 0 || cost.size() < std::size_t(rows) * std::size_t(columns))
        return {};
    constexpr double infinity = std::numeric_limits<double>::infinity();
    const std::size_t width = std::size_t(columns) + 1;
    // Accumulated cost and the step taken into each cell (0 diagonal, 1 row,
    // 2 column), with a border row and column as the reference has them.
    std::vector<double> total(std::size_t(rows + 1) * width, infinity);
    std::vector<quint8> trace(total.size(), 2);
    // Only the origin is finite on the border, so cell (1, 1) is always entered diagonally, and
    // the rest of the first row is entered from the previous column.
    total[0] = 0;
    for (int i = 1; i <= rows; ++i)
        trace[std::size_t(i) * width] = 1;
    // Filling column by column still has each cell's left, upper and diagonal neighbours done
    // before it.
    for (int j = 1; j <= columns; ++j) {
        for (int i = 1; i <= rows; ++i) {
            const double c0 = total[std::size_t(i - 1) * width + std::size_t(j - 1)];
            const double c1 = total[std::size_t(i - 1) * width + std::size_t(j)];
            const double c2 = total[std::size_t(i) * width + std::size_t(j - 1)];
            double c;
            quint8 t;
            // A predecessor is taken only if it is strictly smallest; on any tie the step is taken
            // from the previous column.
            if (c0 < c1 && c0 < c2) {
                c = c0;
                t = 0;
            } else if (c1 < c0 && c1 < c2) {
                c = c1;
                t = 1;
            } else {
                c = c2;
                t = 2;
            }
            const float x = cost[std::size_t(i - 1) * std::size_t(columns) + std::size_t(j - 1)];
            // A non-finite cost adds nothing.
            total[std::size_t(i) * width + std::size_t(j)] = double(finiteOrZero(x)) + c;
            trace[std::size_t(i) * width + std::size_t(j)] = t;
        }
    }
    std::vector<std::pair<int, int>> path;
    path.reserve(std::size_t(rows + columns));
    int i = rows;
    int j = columns;
    // Walks back from the last cell along the recorded steps until the path leaves the grid.
    while (i > 0 && j > 0) {
        path.emplace_back(i - 1, j - 1);
        switch (trace[std::size_t(i) * width + std::size_t(j)]) {
        case 0:
            --i;
            --j;
            break;
        case 1:
            --i;
            break;
        default:
            --j;
            break;
        }
    }
    // The border's infinite costs lead every path into (0, 0) by a last
    // diagonal step, so it starts there.
    std::reverse(path.begin(), path.end());
    return path;
}

std::vector<int> whisperTokenStartFrames(std::span<const float> matrix, int rows, int columns)
{
    std::vector<int> starts(std::size_t(std::max(0, rows)), 0);
    if (rows <= 0 || columns <= 0)
        return starts;
    // Negated so the cheapest path follows the strongest attention.
    std::vector<float> negated(std::size_t(rows) * std::size_t(columns));
    for (std::size_t k = 0; k < negated.size(); ++k)
        negated[k] = -finiteOrZero(matrix[k]);
    int previous = -1;
    // A token's start is the column where the path first enters its row. The path (0,0) (0,1)
    // (1,1) (1,2) (2,3) gives starts [0, 1, 3].
    for (const auto& [row, column] : whisperDynamicTimeWarping(negated, rows, columns)) {
        if (row != previous) {
            // A path that reaches the first column on a later row enters the
            // rows above it together at frame 0.
            for (int r = previous + 1; r <= row; ++r)
                starts[std::size_t(r)] = r == row ? column : 0;
            previous = row;
        }
    }
    return starts;
}

// Words hold positions in `ids`, not ids. Bytes gather until they end on a whole character and are
// then flushed as one piece. A piece starting with a space, a punctuation piece (empty ones
// included) or the first piece opens a new word; any other piece joins the last word. For example
// " Hel", "lo", "," give " Hello" and ",".
QList<WhisperWordTokens> whisperSplitWords(const WhisperTokenizer& tokenizer, std::span<const int> ids)
{
    QList<WhisperWordTokens> words;
    QByteArray pending;
    QList<int> pendingTokens;
    const auto flush = [&] {
        const QString text = QString::fromUtf8(pending);
        const bool startsWord = text.startsWith(u' ') || isPunctuationToken(text) || words.isEmpty();
        if (startsWord)
            words.append({text, pendingTokens});
        else {
            words.last().text += text;
            words.last().tokens += pendingTokens;
        }
        pending.clear();
        pendingTokens.clear();
    };
    for (int k = 0; k < int(ids.size()); ++k) {
        pending += tokenizer.bytes(ids[std::size_t(k)]);
        pendingTokens.append(k);
        if (completeUtf8(pending))
            flush();
    }
    // Bytes still incomplete at the end are flushed anyway; fromUtf8 replaces what is invalid.
    if (!pendingTokens.isEmpty())
        flush();
    return words;
}

QString whisperOpeningPunctuation()
{
    return QStringLiteral("\"'\u201C\u00BF([{-");
}

QString whisperClosingPunctuation()
{
    return QStringLiteral("\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001");
}

// Merged words stay in the list with empty text and no tokens, so later code must skip them.
QList<WhisperTimedWord> whisperMergePunctuation(QList<WhisperTimedWord> words)
{
    const QString opening = whisperOpeningPunctuation();
    const QString closing = whisperClosingPunctuation();
    // Opening marks, from the end: each joins the word after it.
    qsizetype i = words.size() - 2;
    qsizetype j = words.size() - 1;
    while (i >= 0) {
        WhisperTimedWord& previous = words[i];
        WhisperTimedWord& following = words[j];
        // j moves only when nothing merges, so a run of opening marks all joins the same following
        // word. For example " (" then " hi" become "" and " ( hi".
        if (previous.text.startsWith(u' ') && opening.contains(previous.text.trimmed())) {
            following.text = previous.text + following.text;
            following.tokens = previous.tokens + following.tokens;
            previous.text.clear();
            previous.tokens.clear();
        } else {
            j = i;
        }
        --i;
    }
    // Closing marks, from the start: each joins the word before it.
    i = 0;
    j = 1;
    while (j < words.size()) {
        WhisperTimedWord& previous = words[i];
        WhisperTimedWord& following = words[j];
        // The whole text must be one of the closing marks (a substring test, untrimmed), and the
        // word before must not end with a space. i stays on the receiving word, so several closing
        // marks join it in turn.
        if (!previous.text.endsWith(u' ') && closing.contains(following.text)) {
            previous.text += following.text;
            previous.tokens += following.tokens;
            following.text.clear();
            following.tokens.clear();
        } else {
            i = j;
        }
        ++j;
    }
    return words;
}

// Keeps the segments' text token ids in order; timestamps and special tokens are dropped.
std::vector<int> whisperTextTokens(const QList<WhisperSegment>& segments)
{
    std::vector<int> ids;
    for (const WhisperSegment& segment : segments) {
        for (const WhisperToken& token : segment.tokens) {
            if (WhisperTokenizer::isText(token.id))
                ids.push_back(token.id);
        }
    }
    return ids;
}

QList<RecognizedSegment> whisperTimedSegments(const WhisperTokenizer& tokenizer,
                                              const QList<WhisperSegment>& segments,
                                              const WhisperCrossAttention& attention, int frames,
                                              double windowOffset, double& notBefore)
{
    QList<RecognizedSegment> result;
    std::vector<int> ids;
    std::vector<double> probabilities;
    QList<int> segmentTokenCounts;
    for (const WhisperSegment& segment : segments) {
        result.append({segment.start, segment.end, {}});
        int count = 0;
        for (const WhisperToken& token : segment.tokens) {
            if (WhisperTokenizer::isText(token.id)) {
                ids.push_back(token.id);
                probabilities.push_back(token.probability);
                ++count;
            }
        }
        segmentTokenCounts.append(count);
    }
    // The recording must have exactly these rows; otherwise the segments come back without words.
    const int rows = int(ids.size()) + 1; // the text tokens and the end of text
    if (ids.empty() || frames < 1 || attention.tokens() != rows)
        return result;

    // Frames beyond what was recorded are dropped.
    frames = std::min(frames, attention.contextFrames());
    const std::vector<float> matrix = whisperAlignmentMatrix(attention, frames);
    const std::vector<int> starts = whisperTokenStartFrames(matrix, rows, frames);

    const QList<WhisperWordTokens> split = whisperSplitWords(tokenizer, ids);
    QList<WhisperTimedWord> timed;
    for (qsizetype w = 0; w < split.size(); ++w) {
        const int first = split[w].tokens.front();
        // A word ends where the next word starts. The last word ends at the end-of-text row's
        // start frame.
        const int next = w + 1 < split.size() ? split[w + 1].tokens.front() : rows - 1;
        timed.append({split[w].text, split[w].tokens, starts[std::size_t(first)] / audioFramesPerSecond,
                      starts[std::size_t(next)] / audioFramesPerSecond});
    }
    timed = whisperMergePunctuation(std::move(timed));

    qsizetype wordIndex = 0;
    for (qsizetype s = 0; s < result.size(); ++s) {
        RecognizedSegment& segment = result[s];
        int saved = 0;
        // Words go to segments in order until the segment's count of text tokens is used up.
        // Emptied merged words add nothing but are stepped over.
        while (wordIndex < timed.size() && saved < segmentTokenCounts[s]) {
            const WhisperTimedWord& word = timed[wordIndex];
            if (!word.text.isEmpty()) {
                double probability = 0;
                for (int k : word.tokens)
                    probability += probabilities[std::size_t(k)];
                // A word's probability is the mean over its tokens.
                probability /= double(word.tokens.size());
                const double low = std::max(segment.start, notBefore);
                const double high = std::max(low, segment.end);
                // Times are shifted by the window's offset and kept inside the segment, never
                // before notBefore. For offset 30, a word at 1.2 s, segment [31.0, 33.0] and
                // notBefore 31.5, the start is 31.5.
                const double start = std::clamp(windowOffset + word.start, low, high);
                const double end = std::clamp(windowOffset + word.end, start, high);
                segment.words.append({word.text, start, end, probability});
                // Passed by reference, so across segments and calls no word starts before the
                // previous word's start.
                notBefore = start;
            }
            saved += int(word.tokens.size());
            ++wordIndex;
        }
    }
    return result;
}

} // namespace kavro
