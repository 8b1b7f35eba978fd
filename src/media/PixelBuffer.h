#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct AVFrame;

namespace kavro {

// An 8-bit 4:2:0 two-plane (NV12, video range) picture: plane 0 holds luma,
// plane 1 interleaved Cb/Cr at half resolution. A PixelBuffer is a counted
// reference to its pixels: copies share them, so handing a buffer on never
// copies a picture. Only the code that just allocated a buffer (or took it
// from a pool) writes into it, before handing it on.
class PixelBuffer {
public:
    PixelBuffer() = default;
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer& other);
    PixelBuffer& operator=(const PixelBuffer& other);
    PixelBuffer(PixelBuffer&& other) noexcept;
    PixelBuffer& operator=(PixelBuffer&& other) noexcept;

    // A new picture of the given size with uninitialised pixels; a null
    // buffer when a side is not positive or the memory cannot be had. Odd
    // sides round the chroma plane up.
    static PixelBuffer allocate(int width, int height);

    // A reference to an NV12 frame of libavutil (the frame itself is not
    // taken over); null when the frame is not NV12 or has no pixels.
    static PixelBuffer referencing(const AVFrame* frame);

    bool isNull() const { return m_frame == nullptr; }
    int width() const;
    int height() const;
    const std::uint8_t* data(int plane) const;
    std::uint8_t* mutableData(int plane);
    int stride(int plane) const;

    // True when no other PixelBuffer or codec holds these pixels.
    bool isExclusive() const;

    // The underlying frame, for codecs. Never null unless isNull().
    const AVFrame* avFrame() const { return m_frame; }

    // Fills the whole picture with one colour (Y, Cb, Cr).
    void fill(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

    // Records the matrix the colours were made with (an AVCOL_SPC_* value),
    // for a writer that knows it to differ from the usual one: untagged
    // pictures are taken to carry the matrix a stream of their size is
    // tagged with (H264ColourTags).
    void setColourMatrix(int matrix);

private:
    explicit PixelBuffer(AVFrame* frame) : m_frame(frame) {}
    AVFrame* m_frame = nullptr;
};

// A small pool of same-sized buffers for scaled pictures. It keeps at least
// `minimumBufferCount` buffers and hands out a new one only while fewer than
// `allocationThreshold` are in use elsewhere, so a stalled consumer bounds
// memory instead of growing it.
class PixelBufferPool {
public:
    PixelBufferPool(int width, int height, int minimumBufferCount = 2, int allocationThreshold = 3);

    int width() const { return m_width; }
    int height() const { return m_height; }

    // A buffer no one else holds, or a null buffer when the threshold is
    // reached or allocation fails.
    PixelBuffer take();

    // How many of the pool's buffers are held outside the pool right now.
    int buffersInUse() const;

private:
    int m_width;
    int m_height;
    int m_threshold;
    mutable std::mutex m_mutex;
    std::vector<PixelBuffer> m_buffers;
};

} // namespace kavro
