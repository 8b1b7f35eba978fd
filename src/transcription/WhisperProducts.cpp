/*
 * Computes the linear-layer products and the few-query attention of the speech model. The weights
 * are a `WhisperMatrix` held as float32 or float16, and activations are always float32.
 * `whisperProduct` sends up to eight activation rows through kernels that read each weight once
 * for all of those rows, splitting the output rows across a shared worker pool. It sends more rows
 * through OpenBLAS block by block, widening half-precision blocks first. The AVX2/FMA/F16C kernels
 * run only while the process-wide `useF16C` flag is set; otherwise plain loops compute the same
 * products. `WhisperWorkers` serves one caller at a time, and the calling thread takes parts of
 * the work itself.
 */
#include "transcription/WhisperProducts.h"

#include <QtCore/qfloat16.h>

#include <cblas.h>
#include <sched.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Every use of the x86 intrinsics and `cpuid.h` below is compiled only when this is 1.
#define KAVRO_WHISPER_X86 1
#else
#define KAVRO_WHISPER_X86 0
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace kavro {

namespace {

// Products of at most this many rows read each weight once for all rows;
// more rows go through OpenBLAS block by block.
constexpr int fewRows = 8;

// Copies the 16 bits into a `qfloat16` instead of converting a number, so the bits are read as a
// half-precision value.
float widen(quint16 bits)
{
    qfloat16 half;
    std::memcpy(static_cast<void*>(&half), &bits, 2);
    return float(half);
}

#if KAVRO_WHISPER_X86
// Enables the wide instructions function by function, so the rest of the file builds for the
// baseline processor. Every caller checks `useF16C` before calling a function marked this way.
#define KAVRO_AVX2 __attribute__((target("avx2,fma,f16c")))

bool detectF16C()
{
    // GCC and clang share the "avx2" and "fma" feature strings (both also
    // check that the system saves the wide registers); clang 14 has no
    // "f16c" string, so that bit is read from CPUID leaf 1 directly.
    __builtin_cpu_init();
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
    // All three features must be present; F16C alone does not enable the kernels.
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Adds the two 128-bit halves, then the upper pair onto the lower, then the last two lanes, so
// eight lanes become one float in three additions.
KAVRO_AVX2 inline float sum8(__m256 v)
{
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_movehdup_ps(pair)));
}

// Half precision loads eight 16-bit values and widens them in one instruction. Float32 loads eight
// floats; neither form needs aligned addresses.
template<bool Half>
KAVRO_AVX2 inline __m256 load8(const void* w, qsizetype at)
{
    if constexpr (Half)
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const quint16*>(w) + at)));
    else
        return _mm256_loadu_ps(static_cast<const float*>(w) + at);
}

template<bool Half>
inline float load1(const void* w, qsizetype at)
{
    if constexpr (Half)
        return widen(static_cast<const quint16*>(w)[at]);
    else
        return static_cast<const float*>(w)[at];
}

// Rows [rowBegin, rowEnd) of W against N rows of x: every weight is loaded
// and widened once, then multiplied with each row. Few rows keep two
// accumulators each, so the additions do not wait on one another.
template<int N, bool Half>
KAVRO_AVX2 void fewRowsAvx(const float* x, const void* w, int columns, int rowBegin, int rowEnd, const float* bias,
                           float* y, qsizetype yStride)
{
    // With N ≤ 4 there are two accumulators per activation row, and with more rows there is one.
    // Either way at most eight vector accumulators are live (4 × 2 or 8 × 1).
    constexpr int unroll = N <= 4 ? 2 : 1;
    for (int j = rowBegin; j < rowEnd; ++j) {
        const qsizetype row = qsizetype(j) * columns;
        __m256 acc[unroll][N];
        for (int u = 0; u < unroll; ++u)
            for (int i = 0; i < N; ++i)
                acc[u][i] = _mm256_setzero_ps();
        int c = 0;
        // Takes 8 × unroll columns per step, then eight at a time, then singly. For example, 1,003
        // columns with N = 2 step by 16 up to 992, take one block of eight up to 1,000, and end
        // with three scalar columns.
        for (; c + 8 * unroll <= columns; c += 8 * unroll) {
            for (int u = 0; u < unroll; ++u) {
                const __m256 wv = load8<Half>(w, row + c + 8 * u);
                for (int i = 0; i < N; ++i)
                    acc[u][i] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + qsizetype(i) * columns + c + 8 * u), acc[u][i]);
            }
        }
        for (; c + 8 <= columns; c += 8) {
            const __m256 wv = load8<Half>(w, row + c);
            for (int i = 0; i < N; ++i)
                acc[0][i] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + qsizetype(i) * columns + c), acc[0][i]);
        }
        for (int i = 0; i < N; ++i) {
            __m256 total = acc[0][i];
            for (int u = 1; u < unroll; ++u)
                total = _mm256_add_ps(total, acc[u][i]);
            float s = sum8(total);
            // An explicit fused step, so both forms of weights round alike.
            for (int t = c; t < columns; ++t)
                s = std::fma(load1<Half>(w, row + t), x[qsizetype(i) * columns + t], s);
            // Activation row i writes output row i at column j. The bias is added once, after the
            // whole dot product.
            y[qsizetype(i) * yStride + j] = bias ? s + bias[j] : s;
        }
    }
}

// Eight values per instruction, with the last count mod 8 values widened one at a time.
KAVRO_AVX2 void widenAvx(const quint16* half, float* out, qsizetype count)
{
    qsizetype i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(half + i))));
    for (; i < count; ++i)
        out[i] = widen(half[i]);
}

// One head of one query: scores over `visible` keys (scaled), softmax, and
// the weighted sum of the values into `out`.
KAVRO_AVX2 void scoreRowAvx(const float* q, const float* k, qsizetype stride, int visible, int dh, float scale,
                            float* scores)
{
    for (int key = 0; key < visible; ++key) {
        const float* kr = k + qsizetype(key) * stride;
        __m256 acc = _mm256_setzero_ps();
        int c = 0;
        for (; c + 8 <= dh; c += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + c), _mm256_loadu_ps(kr + c), acc);
        // The columns beyond the last multiple of eight are added singly, so any head width works.
        float s = sum8(acc);
        for (; c < dh; ++c)
            s += q[c] * kr[c];
        scores[key] = s * scale;
    }
}

// Sums 16 value columns at a time in two accumulators and stores straight into `out`, so the
// output needs no clearing. Columns beyond the last multiple of 16 are summed singly.
KAVRO_AVX2 void mixRowAvx(const float* scores, const float* v, qsizetype stride, int visible, int dh, float* out)
{
    int c = 0;
    for (; c + 16 <= dh; c += 16) {
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (int key = 0; key < visible; ++key) {
            const __m256 s = _mm256_set1_ps(scores[key]);
            const float* vr = v + qsizetype(key) * stride + c;
            a = _mm256_fmadd_ps(s, _mm256_loadu_ps(vr), a);
            b = _mm256_fmadd_ps(s, _mm256_loadu_ps(vr + 8), b);
        }
        _mm256_storeu_ps(out + c, a);
        _mm256_storeu_ps(out + c + 8, b);
    }
    for (; c < dh; ++c) {
        float s = 0;
        for (int key = 0; key < visible; ++key)
            s += scores[key] * v[qsizetype(key) * stride + c];
        out[c] = s;
    }
}
#else
// Other architectures have no wide kernels, so only the plain code runs.
bool detectF16C()
{
    return false;
}
#endif

// Detected once, at static initialisation. `useF16C` can later be turned off, but it can never be
// turned on without this.
const bool hasF16C = detectF16C();
std::atomic<bool> useF16C{hasF16C};

// The same products in plain code, for processors without F16C.
template<bool Half>
void fewRowsPlain(const float* x, int n, const void* w, int columns, int rowBegin, int rowEnd, const float* bias,
                  float* y, qsizetype yStride)
{
    // One float32 copy of the current weight row is reused for every activation row; each dot
    // product keeps eight partial sums and adds the tail last.
    std::vector<float> widened(static_cast<size_t>(columns));
    for (int j = rowBegin; j < rowEnd; ++j) {
        const qsizetype row = qsizetype(j) * columns;
        if constexpr (Half) {
            for (int c = 0; c < columns; ++c)
                widened[size_t(c)] = widen(static_cast<const quint16*>(w)[row + c]);
        } else {
            std::copy_n(static_cast<const float*>(w) + row, columns, widened.begin());
        }
        for (int i = 0; i < n; ++i) {
            const float* xi = x + qsizetype(i) * columns;
            float lanes[8] = {};
            int c = 0;
            for (; c + 8 <= columns; c += 8)
                for (int l = 0; l < 8; ++l)
                    lanes[l] += widened[size_t(c + l)] * xi[c + l];
            float s = 0;
            for (float lane : lanes)
                s += lane;
            for (; c < columns; ++c)
                s += widened[size_t(c)] * xi[c];
            y[qsizetype(i) * yStride + j] = bias ? s + bias[j] : s;
        }
    }
}

void scoreRowPlain(const float* q, const float* k, qsizetype stride, int visible, int dh, float scale, float* scores)
{
    for (int key = 0; key < visible; ++key) {
        const float* kr = k + qsizetype(key) * stride;
        float s = 0;
        for (int c = 0; c < dh; ++c)
            s += q[c] * kr[c];
        scores[key] = s * scale;
    }
}

void mixRowPlain(const float* scores, const float* v, qsizetype stride, int visible, int dh, float* out)
{
    std::fill_n(out, dh, 0.0f);
    for (int key = 0; key < visible; ++key) {
        const float* vr = v + qsizetype(key) * stride;
        for (int c = 0; c < dh; ++c)
            out[c] += scores[key] * vr[c];
    }
}

// Groups the activation rows by up to eight, so the weights in [rowBegin, rowEnd) are read once
// per group. For example, 11 rows make a group of 8 and a group of 3. The `if constexpr` in the
// kernels settles the weight type at compile time.
void fewRowsProduct(const float* x, int n, const WhisperMatrix& w, const float* bias, float* y, qsizetype yStride,
                    int rowBegin, int rowEnd)
{
    const void* weights = w.isHalf() ? static_cast<const void*>(w.half.data()) : w.single.data();
#if KAVRO_WHISPER_X86
    if (useF16C) {
        // Rows of x in groups of up to fewRows, each group reading the weights once.
        const auto dispatch = [&]<bool Half>() {
            for (int first = 0; first < n; first += fewRows) {
                const int count = std::min(fewRows, n - first);
                const float* xs = x + qsizetype(first) * w.columns;
                float* ys = y + qsizetype(first) * yStride;
                // The row count is a template argument, so each group size needs its own
                // instantiation.
                switch (count) {
                case 1: fewRowsAvx<1, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                case 2: fewRowsAvx<2, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                case 3: fewRowsAvx<3, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                case 4: fewRowsAvx<4, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                case 5: fewRowsAvx<5, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                case 6: fewRowsAvx<6, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                case 7: fewRowsAvx<7, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                default: fewRowsAvx<8, Half>(xs, weights, w.columns, rowBegin, rowEnd, bias, ys, yStride); break;
                }
            }
        };
        if (w.isHalf())
            dispatch.template operator()<true>();
        else
            dispatch.template operator()<false>();
        return;
    }
#endif
    if (w.isHalf())
        fewRowsPlain<true>(x, n, weights, w.columns, rowBegin, rowEnd, bias, y, yStride);
    else
        fewRowsPlain<false>(x, n, weights, w.columns, rowBegin, rowEnd, bias, y, yStride);
}

// The cores the affinity mask lets this process run on.
int usableCores()
{
    // Counts the cores allowed by this process's affinity mask, falling back to the reported
    // hardware threads; the result is at least 1 either way.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

// Subtracts the row maximum first, so every exponent argument is zero or less and the largest
// entry becomes 1. For example, with 13 entries the eight lanes cover entries 0–7 and entries 8–12
// are handled one by one, both for the maximum and for the sum.
void whisperSoftmaxRow(float* row, int count)
{
    // Eight running lanes, so the maximum and the sum vectorize without
    // reassociating float arithmetic.
    constexpr int lanes = 8;
    float tops[lanes];
    std::fill_n(tops, lanes, -std::numeric_limits<float>::infinity());
    const int whole = count / lanes * lanes;
    for (int j = 0; j < whole; j += lanes) {
        for (int l = 0; l < lanes; ++l)
            tops[l] = row[j + l] > tops[l] ? row[j + l] : tops[l];
    }
    float top = *std::max_element(tops, tops + lanes);
    for (int j = whole; j < count; ++j)
        top = std::max(top, row[j]);
    for (int j = 0; j < count; ++j)
        row[j] = whisperExpNonPositive(row[j] - top);
    float sums[lanes] = {};
    for (int j = 0; j < whole; j += lanes) {
        for (int l = 0; l < lanes; ++l)
            sums[l] += row[j + l];
    }
    float sum = 0;
    for (int l = 0; l < lanes; ++l)
        sum += sums[l];
    for (int j = whole; j < count; ++j)
        sum += row[j];
    const float inverse = 1.0f / sum;
    for (int j = 0; j < count; ++j)
        row[j] *= inverse;
}

// Writes `columns` floats to `out`: widened from half precision, or copied from float32.
void WhisperMatrix::widenRow(int row, float* out) const
{
    const qsizetype at = qsizetype(row) * columns;
    if (isHalf()) {
        for (int c = 0; c < columns; ++c)
            out[c] = widen(half[size_t(at + c)]);
    } else {
        std::copy_n(single.data() + at, columns, out);
    }
}

// ---- workers ---------------------------------------------------------------

struct WhisperWorkers::State {
    // Held for the whole of `run`, so a second caller waits instead of replacing the body the
    // threads are executing.
    std::mutex callers; // one caller at a time
    std::mutex lock;
    std::condition_variable wake, done;
    std::vector<std::thread> threads;
    // The call being served (`generation`), guarded by `lock`.
    const std::function<void(int)>* body = nullptr;
    int parts = 0;
    int next = 0;
    // Parts not yet finished. The thread that brings it to zero wakes the caller.
    std::atomic<int> remaining{0};
    // Increased once per call. Threads compare it with the call they woke for, so a slow thread
    // cannot take parts of a later call by mistake.
    std::atomic<quint64> generation{0};
    bool stopping = false;

    // Parts are claimed under the lock and only for the call the thread woke
    // for: a thread that comes late from an earlier call finds another
    // generation and takes nothing, so no part runs twice or after its call
    // has returned.
    void work(quint64 call)
    {
        for (;;) {
            int part;
            {
                std::lock_guard guard(lock);
                if (generation.load() != call || next >= parts)
                    return;
                part = next++;
            }
            (*body)(part);
            // The notify happens under `lock`, so a caller that has just tested `remaining` inside
            // `done.wait` cannot miss it.
            if (remaining.fetch_sub(1) == 1) {
                std::lock_guard guard(lock);
                done.notify_all();
            }
        }
    }

    // Runs on each pool thread. `seen` is the last generation served, and a change in the
    // generation is the signal that new work exists.
    void loop()
    {
        quint64 seen = 0;
        for (;;) {
            // A short spin first: the next product of the same token usually
            // follows within microseconds, and waking a sleeping thread
            // costs more than that.
            for (int spin = 0; spin < 4000 && generation.load(std::memory_order_acquire) == seen; ++spin) {
#if KAVRO_WHISPER_X86
                _mm_pause();
#endif
            }
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return stopping || generation.load() != seen; });
                if (stopping)
                    return;
                // The generation is recorded under the lock, where `run` publishes the body and
                // parts together with it.
                seen = generation.load();
            }
            work(seen);
        }
    }
};

// Created on first use and shared by every product in the process.
WhisperWorkers& WhisperWorkers::shared()
{
    static WhisperWorkers workers;
    return workers;
}

// Starts one thread fewer than the core count, because the calling thread works too. A single core
// therefore gets no threads.
WhisperWorkers::WhisperWorkers() : m_state(new State), m_count(usableCores())
{
    for (int t = 1; t < m_count; ++t)
        m_state->threads.emplace_back([state = m_state] { state->loop(); });
}

// `stopping` is set under the lock so that a thread between its check and its wait still sees it.
// All threads are joined before the state they point to is deleted.
WhisperWorkers::~WhisperWorkers()
{
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
    }
    m_state->wake.notify_all();
    for (std::thread& thread : m_state->threads)
        thread.join();
    delete m_state;
}

// A single part or a single worker runs inline on the caller. Otherwise the caller publishes the
// call, takes parts alongside the threads, spins briefly and then sleeps until every part has
// finished. `body` can therefore be a reference to the caller's own function.
void WhisperWorkers::run(int parts, const std::function<void(int part)>& body)
{
    if (parts <= 0)
        return;
    if (parts == 1 || m_count == 1) {
        for (int part = 0; part < parts; ++part)
            body(part);
        return;
    }
    std::lock_guard caller(m_state->callers);
    State& s = *m_state;
    quint64 call;
    {
        std::lock_guard guard(s.lock);
        s.body = &body;
        s.parts = parts;
        s.next = 0;
        s.remaining.store(parts);
        call = s.generation.fetch_add(1) + 1;
    }
    s.wake.notify_all();
    s.work(call);
    for (int spin = 0; spin < 4000 && s.remaining.load(std::memory_order_acquire) > 0; ++spin) {
#if KAVRO_WHISPER_X86
        _mm_pause();
#endif
    }
    std::unique_lock guard(s.lock);
    s.done.wait(guard, [&] { return s.remaining.load() == 0; });
    s.body = nullptr;
}

// Splits [0, count) into at most one range per worker, each about `grain` or more long. For
// example, count 100,000 with grain 32,768 gives 3 parts: [0, 33,333), [33,333, 66,666) and
// [66,666, 100,000).
void whisperParallelFor(qsizetype count, qsizetype grain, const std::function<void(qsizetype, qsizetype)>& body)
{
    WhisperWorkers& workers = WhisperWorkers::shared();
    const qsizetype parts = std::min<qsizetype>(workers.count(), grain > 0 ? count / grain : count);
    if (parts <= 1) {
        body(0, count);
        return;
    }
    workers.run(int(parts), [&](int part) { body(count * part / parts, count * (part + 1) / parts); });
}

// ---- products --------------------------------------------------------------

void whisperProduct(const float* x, int n, const WhisperMatrix& w, std::span<const float> bias, float* y,
                    qsizetype yStride)
{
    // An empty input or output writes nothing to `y`.
    if (n <= 0 || w.rows <= 0)
        return;
    const float* b = bias.empty() ? nullptr : bias.data();
    if (n <= fewRows) {
        // Output rows shared among the workers, in pieces of whole cache lines.
        WhisperWorkers& workers = WhisperWorkers::shared();
        // Each part gets at least 64 output rows. For example, 384 rows on 8 workers give 6 parts
        // of 64 rows, and fewer than 128 rows run as one part.
        const int parts = std::min(workers.count(), std::max(1, w.rows / 64));
        workers.run(parts, [&](int part) {
            const int begin = int(qint64(w.rows) * part / parts);
            const int end = int(qint64(w.rows) * (part + 1) / parts);
            fewRowsProduct(x, n, w, b, y, yStride, begin, end);
        });
        return;
    }
    // Many rows: blocks of about 1 MiB of float32 weights, each multiplied by
    // OpenBLAS (float32 weights in place, float16 ones widened first).
    const int block = std::max(16, std::min(w.rows, (1 << 18) / std::max(1, w.columns)));
    std::vector<float> widened;
    if (w.isHalf())
        widened.resize(size_t(block) * size_t(w.columns));
    for (int first = 0; first < w.rows; first += block) {
        const int rows = std::min(block, w.rows - first);
        // For half-precision weights this pointer is replaced by the widened buffer before
        // `cblas_sgemm` uses it.
        const float* weights = w.single.data() + qsizetype(first) * w.columns;
        if (w.isHalf()) {
            const quint16* half = w.half.data() + qsizetype(first) * w.columns;
            const qsizetype count = qsizetype(rows) * w.columns;
            // The block is widened in parallel in pieces of at least 32,768 values.
            whisperParallelFor(count, 1 << 15, [&](qsizetype begin, qsizetype end) {
#if KAVRO_WHISPER_X86
                if (useF16C) {
                    widenAvx(half + begin, widened.data() + begin, end - begin);
                    return;
                }
#endif
                for (qsizetype i = begin; i < end; ++i)
                    widened[size_t(i)] = widen(half[i]);
            });
            weights = widened.data();
        }
        // Computes y[:, first…first+rows) = x · blockᵀ. With beta 0 the output is overwritten, and
        // `yStride` lets y be wider than the block.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, rows, w.columns, 1.0f, x, w.columns, weights,
                    w.columns, 0.0f, y + first, yStride);
    }
    // The bias goes onto the finished output, spread across the workers in groups of at least 16
    // rows.
    if (b) {
        whisperParallelFor(n, 16, [&](qsizetype begin, qsizetype end) {
            for (qsizetype i = begin; i < end; ++i) {
                float* row = y + i * yStride;
                for (int j = 0; j < w.rows; ++j)
                    row[j] += b[j];
            }
        });
    }
}

// Scores are laid out [head][query][key], and queries and outputs are strided by d. With
// `causalOffset` ≥ 0, query i sees keys up to causalOffset + i; for example, offset 5 lets query 0
// see 6 keys. A negative offset lets every query see all `nk` keys.
void whisperAttendFew(const float* q, const float* k, const float* v, int nq, int nk, int d, qsizetype kvStride,
                      int heads, int causalOffset, float* scores, float* out)
{
    const int dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    const auto head = [&](int h) {
        for (int i = 0; i < nq; ++i) {
            float* row = scores + (qsizetype(h) * nq + i) * nk;
            const int visible = causalOffset >= 0 ? std::min(nk, causalOffset + i + 1) : nk;
            const float* qi = q + qsizetype(i) * d + qsizetype(h) * dh;
            float* oi = out + qsizetype(i) * d + qsizetype(h) * dh;
            const float* kh = k + qsizetype(h) * dh;
            const float* vh = v + qsizetype(h) * dh;
#if KAVRO_WHISPER_X86
            if (useF16C)
                scoreRowAvx(qi, kh, kvStride, visible, dh, scale, row);
            else
#endif
                scoreRowPlain(qi, kh, kvStride, visible, dh, scale, row);
            // Scores of keys a query cannot see are set to zero, so each row of `scores` is fully
            // written.
            std::fill(row + visible, row + nk, 0.0f);
            whisperSoftmaxRow(row, visible);
#if KAVRO_WHISPER_X86
            if (useF16C)
                mixRowAvx(row, vh, kvStride, visible, dh, oi);
            else
#endif
                mixRowPlain(row, vh, kvStride, visible, dh, oi);
        }
    };
    WhisperWorkers& workers = WhisperWorkers::shared();
    // The heads are split evenly across the workers. For example, 6 heads on 4 parts give heads
    // {0}, {1, 2}, {3} and {4, 5}.
    const int parts = std::min(workers.count(), heads);
    workers.run(parts, [&](int part) {
        for (int h = heads * part / parts; h < heads * (part + 1) / parts; ++h)
            head(h);
    });
}

bool whisperProductsUseF16C()
{
    return useF16C;
}

// Returns the setting now in force: asking for the wide kernels without the processor support
// leaves them off and returns false.
bool whisperSetProductsUseF16C(bool use)
{
    useF16C = use && hasF16C;
    return useF16C;
}

} // namespace kavro
