/*
 * Checks PixelBuffer sharing, PixelBufferPool limits and PixelBufferScaler::scale. Copies share
 * plane memory, and isExclusive is false while a second handle lives. A zero-width allocation is
 * null. The pool hands out three distinct buffers, refuses a fourth, and gives a released buffer's
 * memory back out. Scaling keeps which half of the picture is white.
 */
#include "media/PixelBuffer.h"
#include "media/PixelBufferScaler.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

TEST(PixelBufferTest, CopiesShareThePicture)
{
    PixelBuffer a = PixelBuffer::allocate(64, 32);
    ASSERT_FALSE(a.isNull());
    EXPECT_TRUE(a.isExclusive());
    a.fill(100, 110, 120);
    {
        const PixelBuffer b = a;
        EXPECT_EQ(b.data(0), a.data(0));
        EXPECT_FALSE(a.isExclusive());
    }
    EXPECT_TRUE(a.isExclusive());
    // A zero-width allocation yields a null buffer.
    EXPECT_TRUE(PixelBuffer::allocate(0, 10).isNull());
    const PixelBuffer odd = PixelBuffer::allocate(5, 3);
    ASSERT_FALSE(odd.isNull());
    EXPECT_GE(odd.stride(1), 6);
}

TEST(PixelBufferTest, PoolRefusesAFourthBufferInUse)
{
    PixelBufferPool pool(32, 16, 2, 3);
    PixelBuffer first = pool.take();
    PixelBuffer second = pool.take();
    PixelBuffer third = pool.take();
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    ASSERT_FALSE(third.isNull());
    EXPECT_NE(first.data(0), second.data(0));
    EXPECT_NE(second.data(0), third.data(0));
    EXPECT_EQ(pool.buffersInUse(), 3);
    EXPECT_TRUE(pool.take().isNull());

    const std::uint8_t* released = second.data(0);
    // Assigning a null buffer drops this handle, so the pool can hand the memory out again.
    second = PixelBuffer();
    PixelBuffer again = pool.take();
    EXPECT_EQ(again.data(0), released);
}

TEST(PixelBufferTest, ScalerStretchesEachAxis)
{
    PixelBuffer source = PixelBuffer::allocate(64, 64);
    source.fill(16, 128, 128);
    // A white right half: after a 2:1 horizontal squeeze it is still the right half.
    for (int y = 0; y < 64; ++y)
        for (int x = 32; x < 64; ++x)
            source.mutableData(0)[y * source.stride(0) + x] = 235;
    PixelBuffer target = PixelBuffer::allocate(32, 16);
    PixelBufferScaler scaler;
    ASSERT_TRUE(scaler.scale(source, target));
    // Row 5, x 4 lies in the black (16) left half of the 32-wide target and x 28 in the white
    // (235) right half, each within 2 levels.
    EXPECT_NEAR(target.data(0)[5 * target.stride(0) + 4], 16, 2);
    EXPECT_NEAR(target.data(0)[5 * target.stride(0) + 28], 235, 2);
    PixelBuffer empty;
    // A default target is null, and scale refuses it.
    EXPECT_FALSE(scaler.scale(source, empty));
}

} // namespace
} // namespace kavro
