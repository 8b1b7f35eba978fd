/*
 * Implements PixelBuffer as the owner of one libavutil AVFrame whose pixels are reference-counted
 * buffers: copies clone the frame and share its pixels, moves hand over the pointer, and the
 * destructor frees this object's reference. PixelBufferPool keeps its buffers in a vector and
 * treats one as free when av_frame_is_writable finds no other reference to its pixels. take counts
 * the held buffers under the mutex, then returns a copy of a free buffer or allocates a new one.
 */
#include "media/PixelBuffer.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <algorithm>
#include <cstring>

namespace kavro {

PixelBuffer::~PixelBuffer()
{
    av_frame_free(&m_frame);
}

PixelBuffer::PixelBuffer(const PixelBuffer& other)
{
    // When cloning fails, the copy stays a null buffer.
    if (other.m_frame)
        m_frame = av_frame_clone(other.m_frame);
}

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& other)
{
    if (this != &other) {
        // The self-check above keeps this from freeing the frame that is about to be cloned.
        av_frame_free(&m_frame);
        if (other.m_frame)
            m_frame = av_frame_clone(other.m_frame);
    }
    return *this;
}

PixelBuffer::PixelBuffer(PixelBuffer&& other) noexcept : m_frame(other.m_frame)
{
    // Nulling the source keeps its destructor from freeing the frame now owned here.
    other.m_frame = nullptr;
}

PixelBuffer& PixelBuffer::operator=(PixelBuffer&& other) noexcept
{
    if (this != &other) {
        av_frame_free(&m_frame);
        m_frame = other.m_frame;
        other.m_frame = nullptr;
    }
    return *this;
}

PixelBuffer PixelBuffer::allocate(int width, int height)
{
    if (width <= 0 || height <= 0)
        return {};
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return {};
    frame->format = AV_PIX_FMT_NV12;
    frame->width = width;
    frame->height = height;
    frame->color_range = AVCOL_RANGE_MPEG;
    // The frame's format and sides must already be set, because they decide the plane sizes that
    // are allocated here.
    if (av_frame_get_buffer(frame, 32) < 0) {
        av_frame_free(&frame);
        return {};
    }
    return PixelBuffer(frame);
}

void PixelBuffer::setColourMatrix(int matrix)
{
    if (m_frame)
        m_frame->colorspace = static_cast<AVColorSpace>(matrix);
}

PixelBuffer PixelBuffer::referencing(const AVFrame* source)
{
    // Requiring buf[0] means the clone shares counted pixels rather than pointing at borrowed
    // memory.
    if (!source || source->format != AV_PIX_FMT_NV12 || !source->buf[0] || source->width <= 0 || source->height <= 0)
        return {};
    AVFrame* frame = av_frame_clone(source);
    if (!frame)
        return {};
    return PixelBuffer(frame);
}

int PixelBuffer::width() const
{
    return m_frame ? m_frame->width : 0;
}

int PixelBuffer::height() const
{
    return m_frame ? m_frame->height : 0;
}

const std::uint8_t* PixelBuffer::data(int plane) const
{
    return m_frame && plane >= 0 && plane < 2 ? m_frame->data[plane] : nullptr;
}

std::uint8_t* PixelBuffer::mutableData(int plane)
{
    return m_frame && plane >= 0 && plane < 2 ? m_frame->data[plane] : nullptr;
}

int PixelBuffer::stride(int plane) const
{
    return m_frame && plane >= 0 && plane < 2 ? m_frame->linesize[plane] : 0;
}

bool PixelBuffer::isExclusive() const
{
    return m_frame && av_frame_is_writable(m_frame);
}

void PixelBuffer::fill(std::uint8_t y, std::uint8_t cb, std::uint8_t cr)
{
    if (!m_frame)
        return;
    for (int row = 0; row < height(); ++row)
        std::memset(m_frame->data[0] + row * m_frame->linesize[0], y, static_cast<size_t>(width()));
    // Chroma rows and pairs round up: a 5 × 5 picture gets 3 chroma rows of 3 Cb/Cr pairs each.
    for (int row = 0; row < (height() + 1) / 2; ++row) {
        std::uint8_t* line = m_frame->data[1] + row * m_frame->linesize[1];
        for (int x = 0; x < (width() + 1) / 2; ++x) {
            line[2 * x] = cb;
            line[2 * x + 1] = cr;
        }
    }
}

PixelBufferPool::PixelBufferPool(int width, int height, int minimumBufferCount, int allocationThreshold)
    : m_width(width), m_height(height), m_threshold(std::max(1, allocationThreshold))
{
    for (int i = 0; i < minimumBufferCount; ++i) {
        PixelBuffer buffer = PixelBuffer::allocate(width, height);
        if (buffer.isNull())
            break;
        m_buffers.push_back(std::move(buffer));
    }
}

PixelBuffer PixelBufferPool::take()
{
    std::lock_guard lock(m_mutex);
    int inUse = 0;
    for (const PixelBuffer& buffer : m_buffers) {
        if (!buffer.isExclusive())
            ++inUse;
    }
    // Held buffers are counted before free ones are looked for. With a threshold of 3 and three of
    // four buffers held, take returns null even though one buffer is free.
    if (inUse >= m_threshold)
        return {};
    for (const PixelBuffer& buffer : m_buffers) {
        // The returned copy shares its pixels with the pool's entry, so that entry counts as in
        // use until the caller lets go.
        if (buffer.isExclusive())
            return buffer;
    }
    PixelBuffer fresh = PixelBuffer::allocate(m_width, m_height);
    if (fresh.isNull())
        return {};
    // The pool keeps a reference too, so the new buffer also counts as in use while the caller
    // holds it.
    m_buffers.push_back(fresh);
    return fresh;
}

int PixelBufferPool::buffersInUse() const
{
    std::lock_guard lock(m_mutex);
    int inUse = 0;
    for (const PixelBuffer& buffer : m_buffers) {
        if (!buffer.isExclusive())
            ++inUse;
    }
    return inUse;
}

} // namespace kavro
