#pragma once
// Gaussian blurs whose cost does not grow with their radius: a wide blur is taken over a
// picture drawn as many times smaller as the blur is wide, and drawn back scaled up
// (bilinear), the standard deviation left for the small picture being what the shrinking
// and the scaling up do not already spread. Shadows and blurred layers keep their result
// while what they were made from holds.

#include <QImage>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

namespace platform::ui::detail {

// Storage that comes zeroed from the system (calloc) and that growing does not write again:
// pages of a large picture that nothing draws on are then never touched, where a vector's
// own zeroing would fault in and clear every one of them.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t count) {
        if (void* words = std::calloc(count, sizeof(T))) return static_cast<T*>(words);
        throw std::bad_alloc();
    }
    void deallocate(T* words, std::size_t) { std::free(words); }
    // Growing leaves each new word as it is: zero from calloc when the storage is new.
    template <class U>
    void construct(U* at) {
        ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const { return true; }
};
// Words of a picture, zero until written when new (see ZeroedAllocator).
using ZeroedWords = std::vector<std::uint32_t, ZeroedAllocator<std::uint32_t>>;

// How a blur of sigma device pixels is taken: over a picture shrink times smaller in each
// direction, with a Gaussian of sigma small pixels there.
struct BlurPlan {
    int shrink = 1;
    double sigma = 0;

    // For a shadow: its coverage only, where a faint colour hides small differences.
    static BlurPlan forShadow(double sigma);
    // For a picture in colour, whose edges may be bright.
    static BlurPlan forPicture(double sigma);
};

// A picture of interleaved floats, channels per pixel, row by row.
struct Plane {
    int width = 0, height = 0, channels = 1;
    std::vector<float, ZeroedAllocator<float>> values;  // written whole before each blur

    void reset(int w, int h, int c);
    float* row(int y) { return values.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width * channels); }
    const float* row(int y) const { return values.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width * channels); }
};

// Blurs the plane in place with a Gaussian of standard deviation sigma pixels, cut at three
// deviations and normalised; outside the plane counts as zero. With wanted (a flag per
// pixel), only the pixels flagged are blurred; the others keep what they held.
void gaussianBlur(Plane& plane, double sigma, const std::vector<char>* wanted = nullptr);

// The pixels of a plane that scaleUp reads for the blocks hidden leaves to draw (see there).
void wantedForScaleUp(const std::vector<char>& hidden, int width, int height, int shrink, double shiftX, double shiftY,
                      std::vector<char>& wanted);

// The alpha of a premultiplied picture as a plane of one channel (0 to 255), or all four
// channels (alpha, red, green, blue).
void planeFromImage(const QImage& image, int channels, Plane& plane);

// A stretch of a drawn-back picture that holds something: full pixels [x0, x1) of rows
// [y0, y1).
struct Stretch {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    bool operator==(const Stretch&) const = default;
};

// Draws a blurred plane back at full size into image (premultiplied): full pixel x, y takes
// the plane's bilinear value at ((x + 0.5 - shiftX) / shrink - 0.5, likewise for y), outside
// the plane zero. A one-channel plane is coverage painted in colour (premultiplied
// 0xAARRGGBB); a four-channel one is the picture itself. Only the blocks of shrink × shrink
// pixels that may hold something are written, and of those none that hidden (one flag per
// pixel of the plane, or none) marks as covered by what will be drawn over them; stretches
// gets the rectangles written, as few as the blocks allow.
void scaleUp(const Plane& plane, int shrink, double shiftX, double shiftY, std::uint32_t colour, const std::vector<char>* hidden,
             QImage& image, std::vector<Stretch>& stretches);

// Marks the pixels of a coverage plane (0 to 255) that are wholly covered along with their
// eight neighbours: the full pixels inside them are surely covered too.
void markCovered(const Plane& coverage, std::vector<char>& hidden);

}  // namespace platform::ui::detail
