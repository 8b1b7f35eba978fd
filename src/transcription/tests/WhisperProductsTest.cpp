// The decoder's products on float16 and float32 weights, against sums in
// double precision written here: every count of rows the few-rows path has
// (1…8) and the block path (9, a prompt's 40, weights of several blocks), widths with and without a
// remainder past whole groups of eight, biases, both processor paths; the
// attention of few queries against a plain softmax; the workers.

#include "transcription/WhisperProducts.h"

#include <QtCore/qfloat16.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace kavro;

namespace {

// Rounds the float to half precision through qfloat16 and copies out its two bytes, so the result
// is the bit pattern that the half form of a matrix stores.
quint16 halfBits(float value)
{
    const qfloat16 half(value);
    quint16 bits;
    std::memcpy(&bits, &half, 2);
    return bits;
}

// The same half-representable weights in both forms.
struct Weights {
    // Both forms hold the same numbers. The half form gets the bits of each value rounded to half,
    // and the single form gets that rounded value widened back to float. This is why products over
    // the two can be compared for exact equality.
    WhisperMatrix half, single;
    Weights(int rows, int columns, std::mt19937& random)
    {
        std::uniform_real_distribution<float> value(-1.0f, 1.0f);
        half.rows = single.rows = rows;
        half.columns = single.columns = columns;
        // Elements are laid out row by row: weight (j, c) sits at j * columns + c, which is how
        // the reference sums below index the single form.
        for (qsizetype i = 0; i < qsizetype(rows) * columns; ++i) {
            const float v = value(random);
            half.half.push_back(halfBits(v));
            single.single.push_back(float(qfloat16(v)));
        }
    }
};

// Each call draws from the shared generator, so every value in a test depends on the order of the
// calls before it.
std::vector<float> randomValues(size_t count, std::mt19937& random)
{
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> values(count);
    for (float& v : values)
        v = value(random);
    return values;
}

// The parameter picks the processor path: true asks for F16C and false for the plain path. The
// setting in force before the test is kept in m_was and put back in TearDown, so later tests start
// from it.
class ProcessorPath : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        m_was = whisperProductsUseF16C();
        // A false return from the setter means the processor cannot take F16C, and the test is
        // skipped rather than run on the wrong path.
        if (GetParam() && !whisperSetProductsUseF16C(true))
            GTEST_SKIP() << "this processor has no F16C";
        // This is set again with the parameter so that the plain case also turns F16C off when it
        // was on before.
        whisperSetProductsUseF16C(GetParam());
    }
    void TearDown() override { whisperSetProductsUseF16C(m_was); }

private:
    bool m_was = false;
};

} // namespace

TEST_P(ProcessorPath, productsOfEveryRowCountMatchTheDoubleSum)
{
    std::mt19937 random(7);
    // These widths exercise groups of eight: 768 is 96 whole groups, 37 leaves a remainder of 5,
    // and 5 is less than one group.
    for (const int columns : {768, 37, 5}) {
        for (const int rows : {1, 2, 3, 4, 5, 6, 7, 8, 9, 40}) {
            SCOPED_TRACE(testing::Message() << rows << " rows of " << columns);
            // There are 131 outputs against a row stride of 140, so positions 131 to 139 of every
            // output row must keep the fill value.
            const Weights w(131, columns, random);
            const std::vector<float> x = randomValues(size_t(rows) * columns, random);
            const std::vector<float> bias = randomValues(131, random);
            // A wider output than the product writes: the stride is kept.
            const qsizetype stride = 140;
            // The fill value 7 makes any write past the 131 outputs show up in the assertion
            // below.
            std::vector<float> fromHalf(size_t(rows) * stride, 7.0f), fromSingle(fromHalf.size(), 7.0f);
            whisperProduct(x.data(), rows, w.half, bias, fromHalf.data(), stride);
            whisperProduct(x.data(), rows, w.single, bias, fromSingle.data(), stride);
            EXPECT_EQ(fromHalf, fromSingle) << "both forms run the same arithmetic";
            double worst = 0;
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < 131; ++j) {
                    // The expected value starts from the bias and sums in double over the single
                    // form, which already holds the half-rounded weights. The tolerance therefore
                    // covers only the product's own float rounding.
                    double expected = bias[size_t(j)];
                    for (int c = 0; c < columns; ++c)
                        expected += double(x[size_t(i) * columns + c]) * w.single.single[size_t(j) * columns + c];
                    worst = std::max(worst, std::abs(fromHalf[size_t(i * stride + j)] - expected));
                }
                for (qsizetype j = 131; j < stride; ++j)
                    ASSERT_EQ(fromHalf[size_t(i * stride + j)], 7.0f);
            }
            // The bound grows with the square root of the width: 768 columns allow about 2.77e-3,
            // and 5 columns about 2.24e-4.
            EXPECT_LT(worst, 1e-4 * std::sqrt(double(columns)));
        }
    }
    // Many rows over weights larger than one block of the block path.
    {
        // An empty bias means the sums start at 0. The stride equals the outputs, so the output
        // rows are packed.
        const int rows = 12, columns = 768, outputs = 700;
        const Weights w(outputs, columns, random);
        const std::vector<float> x = randomValues(size_t(rows) * columns, random);
        std::vector<float> y(size_t(rows) * outputs);
        whisperProduct(x.data(), rows, w.half, {}, y.data(), outputs);
        double worst = 0;
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < outputs; ++j) {
                double expected = 0;
                for (int c = 0; c < columns; ++c)
                    expected += double(x[size_t(i) * columns + c]) * w.single.single[size_t(j) * columns + c];
                worst = std::max(worst, std::abs(y[size_t(i) * outputs + j] - expected));
            }
        }
        EXPECT_LT(worst, 1e-4 * std::sqrt(double(columns)));
    }

    // No bias, and the widened row of an embedding.
    const Weights w(3, 20, random);
    const std::vector<float> x = randomValues(20, random);
    std::vector<float> y(3);
    whisperProduct(x.data(), 1, w.half, {}, y.data(), 3);
    std::vector<float> row(20);
    // With rows 20 wide, row 2 is elements 40 to 59 of the single form, and the widened row must
    // equal them exactly.
    w.half.widenRow(2, row.data());
    double expected = 0;
    for (int c = 0; c < 20; ++c) {
        EXPECT_EQ(row[size_t(c)], w.single.single[size_t(40 + c)]);
        expected += double(x[size_t(c)]) * row[size_t(c)];
    }
    EXPECT_NEAR(y[2], expected, 1e-5);
}

TEST_P(ProcessorPath, attentionOfFewQueriesIsASoftmaxOverWhatEachSees)
{
    std::mt19937 random(11);
    // Width 24 split over 3 heads gives 8 columns per head. Head h reads columns h * 8 to h * 8 +
    // 7 of each query, key and value row.
    const int d = 24, heads = 3, dh = d / heads, keys = 29;
    const qsizetype stride = d;
    // An offset of -1 lets every query see all 29 keys. Otherwise query i sees keys 0 to offset +
    // i; for example, offset 20 gives query 3 of 4 keys 0 to 23.
    for (const int causalOffset : {-1, 0, 20}) {
        for (const int queries : {1, 4}) {
            if (causalOffset >= 0 && causalOffset + queries > keys)
                continue;
            SCOPED_TRACE(testing::Message() << queries << " queries, offset " << causalOffset);
            const std::vector<float> q = randomValues(size_t(queries) * d, random);
            const std::vector<float> k = randomValues(size_t(keys) * d, random);
            const std::vector<float> v = randomValues(size_t(keys) * d, random);
            // Scores start at 9, so masked keys must be written as 0 rather than left alone.
            std::vector<float> scores(size_t(heads) * queries * keys, 9.0f), out(size_t(queries) * d);
            whisperAttendFew(q.data(), k.data(), v.data(), queries, keys, d, stride, heads, causalOffset,
                             scores.data(), out.data());
            for (int h = 0; h < heads; ++h) {
                for (int i = 0; i < queries; ++i) {
                    const int visible = causalOffset < 0 ? keys : causalOffset + i + 1;
                    std::vector<double> weights(size_t(keys), 0.0);
                    // The reference softmax scales each score by 1/sqrt(8) and subtracts the
                    // largest before exp.
                    double top = -INFINITY, sum = 0;
                    for (int key = 0; key < visible; ++key) {
                        double s = 0;
                        for (int c = 0; c < dh; ++c)
                            s += double(q[size_t(i * d + h * dh + c)]) * k[size_t(key * d + h * dh + c)];
                        weights[size_t(key)] = s / std::sqrt(double(dh));
                        top = std::max(top, weights[size_t(key)]);
                    }
                    for (int key = 0; key < visible; ++key)
                        sum += weights[size_t(key)] = std::exp(weights[size_t(key)] - top);
                    for (int key = 0; key < keys; ++key) {
                        const double expected = key < visible ? weights[size_t(key)] / sum : 0.0;
                        // Scores are laid out by head, then query, then key: (h * queries + i) *
                        // keys + key.
                        EXPECT_NEAR(scores[size_t((h * queries + i) * keys + key)], expected, 1e-5) << h << ' ' << key;
                    }
                    for (int c = 0; c < dh; ++c) {
                        double expected = 0;
                        for (int key = 0; key < visible; ++key)
                            expected += weights[size_t(key)] / sum * v[size_t(key * d + h * dh + c)];
                        EXPECT_NEAR(out[size_t(i * d + h * dh + c)], expected, 1e-5);
                    }
                }
            }
        }
    }
}

// Each parameterised test runs twice, with names ending in F16C and Plain.
INSTANTIATE_TEST_SUITE_P(WhisperProducts, ProcessorPath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "F16C" : "Plain"; });

TEST(WhisperWorkers, EveryPartRunsOnceAndCallsFollowOneAnother)
{
    WhisperWorkers& workers = WhisperWorkers::shared();
    EXPECT_GE(workers.count(), 1);
    // Many short calls one after another: a worker still leaving one call
    // when the next begins must take no part of it.
    for (int round = 0; round < 20000; ++round) {
        // The part count cycles from 1 to 7 over the same shared workers. Each count is atomic
        // because parts may run on different threads at once.
        const int parts = 1 + round % 7;
        std::vector<std::atomic<int>> runs(static_cast<size_t>(parts));
        workers.run(parts, [&](int part) { runs[size_t(part)].fetch_add(1); });
        for (const auto& r : runs)
            ASSERT_EQ(r.load(), 1) << round;
    }
    // Pieces of a range cover it exactly once.
    std::vector<int> covered(100'003, 0);
    whisperParallelFor(qsizetype(covered.size()), 1000, [&](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            ++covered[size_t(i)];
    });
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), qsizetype(covered.size()));
}
