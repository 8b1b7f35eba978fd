#pragma once

// The speech encoder's matrix products alone, on operands of its shape: what
// the speech benchmarks hold our encoder and engine against. The operands are
// written once here, so no timed run touches a fresh page.

#include <cblas.h>

#include <cstddef>
#include <random>
#include <vector>

namespace kavro::bench {

// `count` small random values.
inline std::vector<float> filledOperand(size_t count, std::mt19937& random)
{
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (float& x : v)
        x = value(random) * 0.05f;
    return v;
}

struct EncoderProducts {
    EncoderProducts(int state, int context, int melFrames, int headCount, int melBins, int layerCount,
                    std::mt19937& random)
        : d(state)
        , ctx(context)
        , frames(melFrames)
        , heads(headCount)
        , dh(state / headCount)
        , mels(melBins)
        , layers(layerCount)
        , w1(filledOperand(size_t(d) * mels * 3, random))
        , cols1(filledOperand(size_t(mels) * 3 * frames, random))
        , out1(filledOperand(size_t(d) * frames, random))
        , w2(filledOperand(size_t(d) * d * 3, random))
        , cols2(filledOperand(size_t(d) * 3 * ctx, random))
        , out2(filledOperand(size_t(d) * ctx, random))
        , x(filledOperand(size_t(ctx) * d, random))
        , y(filledOperand(size_t(ctx) * d, random))
        , wsq(filledOperand(size_t(d) * d, random))
        , wmlp(filledOperand(size_t(d) * 4 * d, random))
        , hidden(filledOperand(size_t(ctx) * 4 * d, random))
        , scores(filledOperand(size_t(ctx) * ctx, random))
    {
    }

    // The two convolutions as products, then per layer the four projections,
    // attention head by head and the two MLP products.
    void run()
    {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, d, frames, mels * 3, 1, w1.data(), mels * 3,
                    cols1.data(), frames, 0, out1.data(), frames);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, d, ctx, d * 3, 1, w2.data(), d * 3, cols2.data(), ctx,
                    0, out2.data(), ctx);
        for (int layer = 0; layer < layers; ++layer) {
            for (int p = 0; p < 4; ++p)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, d, d, 1, x.data(), d, wsq.data(), d, 0,
                            y.data(), d);
            for (int h = 0; h < heads; ++h) {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, ctx, dh, 1, x.data() + h * dh, d,
                            y.data() + h * dh, d, 0, scores.data(), ctx);
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, ctx, dh, ctx, 1, scores.data(), ctx,
                            y.data() + h * dh, d, 0, x.data() + h * dh, d);
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, 4 * d, d, 1, x.data(), d, wmlp.data(), d, 0,
                        hidden.data(), 4 * d);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, ctx, d, 4 * d, 1, hidden.data(), 4 * d, wmlp.data(),
                        4 * d, 0, y.data(), d);
        }
    }

    const int d, ctx, frames, heads, dh, mels, layers;
    std::vector<float> w1, cols1, out1, w2, cols2, out2, x, y, wsq, wmlp, hidden, scores;
};

} // namespace kavro::bench
