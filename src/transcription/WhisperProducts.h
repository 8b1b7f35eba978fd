#pragma once

// The decoder's products on weights kept as the model file holds them:
// float16 (two bytes a weight, half the memory float32 takes) or float32.
//
// Decoding one token reads every decoder weight and the token embedding once,
// so decoding is bound by memory, not arithmetic: keeping the weights in half
// precision halves what each token reads. The weights are widened to float32
// inside the products, eight at a time (F16C) where the processor has it, in
// plain code elsewhere. A product of a few rows (a token, or the tokens of
// several candidates decoded together) reads each weight once for all rows;
// a product of many rows (a window's prompt, its cross-attention keys and
// values) widens the weights block by block and multiplies each block with
// OpenBLAS.
//
// The work is shared among the cores this process may use
// (`WhisperWorkers`), on threads that stay between calls: a token makes
// about a hundred products, too many to start threads for each.
//
// Both forms of a weight give the same float32 values, and both run the same
// arithmetic in the same order, so a float16 file and a float32 file of the
// same half-representable weights give equal results.

#include <QtCore/QtGlobal>

#include <bit>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace kavro {

// A [rows][columns] weight matrix, float16 bits or float32 (one of the two is
// empty).
struct WhisperMatrix {
    std::vector<quint16> half;
    std::vector<float> single;
    int rows = 0;
    int columns = 0;

    bool isHalf() const { return !half.empty(); }
    // Row `row` widened into `out` (columns values).
    void widenRow(int row, float* out) const;
};

// The threads products and the loops between them run on: as many as the
// process may use cores (its CPU affinity), the caller being one of them.
class WhisperWorkers {
public:
    static WhisperWorkers& shared();
    int count() const { return m_count; }
    // Runs body(part) for part in [0, parts) on the workers and the calling
    // thread; returns when all are done. Callers are served one at a time.
    void run(int parts, const std::function<void(int part)>& body);

    ~WhisperWorkers();
    WhisperWorkers(const WhisperWorkers&) = delete;
    WhisperWorkers& operator=(const WhisperWorkers&) = delete;

private:
    WhisperWorkers();
    struct State;
    State* m_state;
    int m_count = 1;
};

// Runs body(begin, end) over [0, count) in one piece per worker; pieces
// smaller than `grain` stay on the calling thread.
void whisperParallelFor(qsizetype count, qsizetype grain, const std::function<void(qsizetype, qsizetype)>& body);

// y[i][j] = x[i] · W[j] + bias[j] for i < n, j < W.rows; x rows of W.columns
// values, y rows `yStride` apart. `bias` may be empty.
void whisperProduct(const float* x, int n, const WhisperMatrix& w, std::span<const float> bias, float* y,
                    qsizetype yStride);

// Multi-head attention of `nq` queries (rows of `d` values) over `nk` keys
// and values (rows `kvStride` apart, head h at columns h·d/heads…): query i
// sees keys 0…causalOffset + i (all with causalOffset < 0). Each head's
// weights are left in `scores` (heads × nq × nk, rows past what a query sees
// are 0); the mixed values go to `out` (nq rows of d). For few queries; heads
// are shared among the workers.
void whisperAttendFew(const float* q, const float* k, const float* v, int nq, int nk, int d, qsizetype kvStride,
                      int heads, int causalOffset, float* scores, float* out);

// A row made a probability distribution (softmax), in place; the loops
// vectorize without reassociating float arithmetic.
void whisperSoftmaxRow(float* row, int count);
// e^x for x ≤ 0 (smaller than −87 gives e^−87), relative error about 2e-7:
// 2^n · 2^f with f in [−½, ½] by a polynomial. Plain arithmetic the compiler
// vectorizes, unlike std::exp.
inline float whisperExpNonPositive(float x)
{
    x = x > -87.0f ? x : -87.0f;
    const float t = x * 1.44269504088896341f;
    constexpr float shifter = 12582912.0f; // 1.5 · 2²³: adding it rounds to an integer
    const float rounded = t + shifter;
    const qint32 n = std::bit_cast<qint32>(rounded) - std::bit_cast<qint32>(shifter);
    const float f = t - (rounded - shifter);
    // 2^f, Taylor in f·ln 2 to the 6th power.
    float p = 1.5403530e-4f;
    p = p * f + 1.3333558e-3f;
    p = p * f + 9.6181291e-3f;
    p = p * f + 5.5504109e-2f;
    p = p * f + 2.4022651e-1f;
    p = p * f + 6.9314718e-1f;
    p = p * f + 1.0f;
    return p * std::bit_cast<float>((n + 127) << 23);
}

// Whether the processor's F16C and AVX2 path is in use. Tests turn it off to
// run the plain path; it cannot be turned on where the processor lacks it.
bool whisperProductsUseF16C();
bool whisperSetProductsUseF16C(bool use);

} // namespace kavro
