#include "platform/ui/detail/blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ui::detail {

namespace {

// Shrinking by s blurs a picture by itself: a small pixel averages an s-wide box (variance
// s²/12). Scaling back up bilinear blurs too, by nothing at the small pixels' centres and most
// halfway between them (on average a 2s-wide tent's s²/6); counting half of that spreads the
// error evenly. The blur of the small picture adds the rest.
BlurPlan planFor(double sigma, double smallestSigma) {
    BlurPlan plan;
    plan.shrink = std::max(1, static_cast<int>(std::floor(sigma / smallestSigma)));
    if (plan.shrink == 1) {
        plan.sigma = sigma;
        return plan;
    }
    const double s = plan.shrink;
    plan.sigma = std::sqrt(std::max(0.0, sigma * sigma / (s * s) - 1.0 / 6));
    return plan;
}

std::vector<float> kernelOf(double sigma, int radius) {
    std::vector<float> kernel(static_cast<std::size_t>(2 * radius + 1));
    double sum = 0;
    for (int i = -radius; i <= radius; ++i) sum += kernel[static_cast<std::size_t>(i + radius)] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
    for (auto& k : kernel) k = static_cast<float>(k / sum);
    return kernel;
}

int roundedByte(float v) { return v <= 0 ? 0 : std::min(255, static_cast<int>(v + 0.5f)); }

// Eight floats added and multiplied lane by lane.
using Lanes = float __attribute__((vector_size(32)));

// to[j] += k × from[j] for j below count.
void addScaled(float* __restrict to, const float* __restrict from, float k, std::size_t count) {
    std::size_t j = 0;
    const Lanes weight = {k, k, k, k, k, k, k, k};
    for (; j + 8 <= count; j += 8) {
        Lanes a, b;
        std::memcpy(&a, to + j, sizeof a);
        std::memcpy(&b, from + j, sizeof b);
        a += weight * b;
        std::memcpy(to + j, &a, sizeof a);
    }
    for (; j < count; ++j) to[j] += k * from[j];
}

// to[j] = a[j] × (1 - t) + b[j] × t for j below count; a missing row counts as zero.
void mixRows(float* __restrict to, const float* a, const float* b, float t, std::size_t count) {
    if (!a && !b) {
        std::fill(to, to + count, 0.f);
        return;
    }
    if (!a || !b) {
        const float* only = a ? a : b;
        const float k = a ? 1 - t : t;
        for (std::size_t j = 0; j < count; ++j) to[j] = k * only[j];
        return;
    }
    for (std::size_t j = 0; j < count; ++j) to[j] = a[j] + t * (b[j] - a[j]);
}

// The painted step of a coverage, in quarter steps from 0 to steps; clamped before it is cut
// to a whole step, so that a NaN takes the lowest.
int stepOf(float coverage, int steps) {
    const float quarter = coverage * 4 + 0.5f;
    return static_cast<int>(quarter >= 0 ? std::min(quarter, static_cast<float>(steps)) : 0.0f);
}

// Coverage rows a and b mixed by t (as mixRows) and painted: o[x] takes painted[the mix in
// quarter steps], steps at most. Four at a time: the compiler leaves such loops one by one.
void mixAndPaint(std::uint32_t* __restrict o, const float* a, const float* b, float t, const std::uint32_t* painted, int steps, int count) {
    // Four lanes, as wide as the processor's own: wider ones are split, and their choices
    // (the clamp) made lane by lane.
    using Four = float __attribute__((vector_size(16)));
    using Steps = int __attribute__((vector_size(16)));
    const Four weight = {t, t, t, t}, low = {}, high = Four{} + static_cast<float>(steps);
    int x = 0;
    for (; x + 4 <= count; x += 4) {
        Four l, r;
        std::memcpy(&l, a + x, sizeof l);
        std::memcpy(&r, b + x, sizeof r);
        Four quarter = (l + weight * (r - l)) * 4 + 0.5f;
        // Clamped before it is cut to a whole step, which cutting leaves in order; a NaN
        // takes the lowest step rather than an index outside the table.
        quarter = quarter >= low ? quarter : low;
        quarter = quarter > high ? high : quarter;
        const Steps step = __builtin_convertvector(quarter, Steps);
        for (int k = 0; k < 4; ++k) o[x + k] = painted[step[k]];
    }
    for (; x < count; ++x) o[x] = painted[stepOf(a[x] + t * (b[x] - a[x]), steps)];
}

// Flags (0 or 1 a byte) worked on eight at a time.
using EightFlags = std::uint64_t;
EightFlags eightAt(const char* at) {
    EightFlags v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
void putEight(char* at, EightFlags v) { std::memcpy(at, &v, sizeof v); }
constexpr EightFlags eightOnes = 0x0101010101010101u;

}  // namespace

// Two small pixels of deviation keep the error of scaling up to a level or two of a shadow's
// alpha; a narrow shadow already shrinks by two from 1.5, where most of the saving lies.
BlurPlan BlurPlan::forShadow(double sigma) { return planFor(sigma, sigma < 4 ? 1.5 : 2.0); }
// Bright edges take two and a half.
BlurPlan BlurPlan::forPicture(double sigma) { return planFor(sigma, 2.5); }

void Plane::reset(int w, int h, int c) {
    width = w, height = h, channels = c;
    // Grown, never shrunk: a picture drawn every frame reuses its storage.
    values.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * static_cast<std::size_t>(c));
}

void gaussianBlur(Plane& plane, double sigma, const std::vector<char>* wanted) {
    if (sigma < 0.1 || plane.width == 0 || plane.height == 0) return;
    const int radius = static_cast<int>(std::ceil(sigma * 3));
    const std::vector<float> kernel = kernelOf(sigma, radius);
    const int w = plane.width, h = plane.height, c = plane.channels;
    const std::size_t rowValues = static_cast<std::size_t>(w * c);
    thread_local std::vector<float> padded, across;
    thread_local std::vector<char> inked;
    padded.assign(rowValues + static_cast<std::size_t>(2 * radius * c), 0.f);
    across.resize(rowValues * static_cast<std::size_t>(h));
    inked.assign(static_cast<std::size_t>(h), 0);

    // The stretches of each row whose values are wanted (values, not pixels), and those of the
    // row pass that the column pass reads for them: the union over the rows of its window.
    thread_local std::vector<std::pair<int, int>> wantedRuns, readRuns;
    thread_local std::vector<std::size_t> wantedFrom, readFrom;
    wantedRuns.clear(), readRuns.clear();
    wantedFrom.assign(static_cast<std::size_t>(h) + 1, 0), readFrom.assign(static_cast<std::size_t>(h) + 1, 0);
    for (int y = 0; y < h; ++y) {
        wantedFrom[static_cast<std::size_t>(y)] = wantedRuns.size();
        if (!wanted) {
            wantedRuns.emplace_back(0, static_cast<int>(rowValues));
            continue;
        }
        const char* row = wanted->data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        for (int x = 0; x < w;) {
            // Over eight flags at a time where all are alike.
            while (x + 8 <= w && eightAt(row + x) == 0) x += 8;
            while (x < w && !row[x]) ++x;
            if (x == w) break;
            const int start = x;
            while (x + 8 <= w && eightAt(row + x) == eightOnes) x += 8;
            while (x < w && row[x]) ++x;
            wantedRuns.emplace_back(start * c, x * c);
        }
    }
    wantedFrom[static_cast<std::size_t>(h)] = wantedRuns.size();
    thread_local std::vector<std::pair<int, int>> window;
    for (int y = 0; y < h; ++y) {
        readFrom[static_cast<std::size_t>(y)] = readRuns.size();
        window.assign(wantedRuns.begin() + static_cast<long>(wantedFrom[static_cast<std::size_t>(std::max(0, y - radius))]),
                      wantedRuns.begin() + static_cast<long>(wantedFrom[static_cast<std::size_t>(std::min(h, y + radius + 1))]));
        std::sort(window.begin(), window.end());
        for (const auto& run : window) {
            if (!readRuns.empty() && readFrom[static_cast<std::size_t>(y)] < readRuns.size() && run.first <= readRuns.back().second)
                readRuns.back().second = std::max(readRuns.back().second, run.second);
            else
                readRuns.push_back(run);
        }
    }
    readFrom[static_cast<std::size_t>(h)] = readRuns.size();

    // Along the rows into across; a row without ink stays without.
    for (int y = 0; y < h; ++y) {
        const float* from = plane.row(y);
        float* to = across.data() + static_cast<std::size_t>(y) * rowValues;
        const bool any = std::any_of(from, from + rowValues, [](float v) { return v != 0; });
        inked[static_cast<std::size_t>(y)] = any;
        if (!any) continue;
        std::copy(from, from + rowValues, padded.begin() + radius * c);
        for (std::size_t k = readFrom[static_cast<std::size_t>(y)]; k < readFrom[static_cast<std::size_t>(y) + 1]; ++k) {
            const auto [a, b] = readRuns[k];
            std::fill(to + a, to + b, 0.f);
            for (int d = 0; d <= 2 * radius; ++d)
                addScaled(to + a, padded.data() + a + d * c, kernel[static_cast<std::size_t>(d)], static_cast<std::size_t>(b - a));
        }
    }
    // Down the columns back into the plane, over the inked rows of each window.
    for (int y = 0; y < h; ++y) {
        float* to = plane.row(y);
        const int first = std::max(0, y - radius), last = std::min(h - 1, y + radius);
        for (std::size_t k = wantedFrom[static_cast<std::size_t>(y)]; k < wantedFrom[static_cast<std::size_t>(y) + 1]; ++k) {
            const auto [a, b] = wantedRuns[k];
            std::fill(to + a, to + b, 0.f);
            for (int r = first; r <= last; ++r) {
                if (!inked[static_cast<std::size_t>(r)]) continue;
                addScaled(to + a, across.data() + static_cast<std::size_t>(r) * rowValues + a, kernel[static_cast<std::size_t>(r - y + radius)],
                          static_cast<std::size_t>(b - a));
            }
        }
    }
}

void wantedForScaleUp(const std::vector<char>& hidden, int width, int height, int shrink, double shiftX, double shiftY,
                      std::vector<char>& wanted) {
    // What the blocks not hidden sample: their own pixel moved back by the shift, and the
    // neighbours bilinear reads, with a pixel to spare for rounding.
    constexpr int reach = 2;
    const auto w = static_cast<std::size_t>(width);
    thread_local std::vector<char> along;
    along.assign(w * static_cast<std::size_t>(height), 0);
    for (int y = 0; y < height; ++y) {
        const char* __restrict row = hidden.data() + static_cast<std::size_t>(y) * w;
        char* __restrict to = along.data() + static_cast<std::size_t>(y) * w;
        // Beyond the plane counts as hidden; the inner pixels read no edge (and go eight at a time).
        const auto edge = [&](int x) {
            char all = 1;
            for (int d = -reach; d <= reach; ++d) all &= x + d < 0 || x + d >= width ? 1 : row[x + d];
            to[x] = !all;
        };
        const int inner = std::min(reach, width);
        for (int x = 0; x < inner; ++x) edge(x);
        static_assert(reach == 2);
        int x = reach;
        for (; x + 8 <= width - reach; x += 8)
            putEight(to + x, eightOnes ^ (eightAt(row + x - 2) & eightAt(row + x - 1) & eightAt(row + x) & eightAt(row + x + 1) & eightAt(row + x + 2)));
        for (; x < width - reach; ++x) to[x] = 1 ^ (row[x - 2] & row[x - 1] & row[x] & row[x + 1] & row[x + 2]);
        for (int x = std::max(inner, width - reach); x < width; ++x) edge(x);
    }
    wanted.assign(w * static_cast<std::size_t>(height), 0);
    const int dx = static_cast<int>(std::lround(shiftX / shrink)), dy = static_cast<int>(std::lround(shiftY / shrink));
    const int first = std::max(0, -dx), last = std::min(width, width - dx);
    for (int y = 0; y < height; ++y) {
        char* __restrict to = wanted.data() + static_cast<std::size_t>(y) * w;
        for (int r = std::max(0, y + dy - reach); r <= std::min(height - 1, y + dy + reach); ++r) {
            const char* __restrict from = along.data() + static_cast<std::size_t>(r) * w + dx;
            int x = first;
            for (; x + 8 <= last; x += 8) putEight(to + x, eightAt(to + x) | eightAt(from + x));
            for (; x < last; ++x) to[x] |= from[x];
        }
    }
}

void planeFromImage(const QImage& image, int channels, Plane& plane) {
    const int width = image.width(), height = image.height();
    plane.reset(width, height, channels);
    for (int y = 0; y < height; ++y) {
        const auto* from = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        float* to = plane.row(y);
        if (channels == 1) {
            // Four at a time, which the compiler does not do by itself.
            using Words = std::uint32_t __attribute__((vector_size(16)));
            using Four = float __attribute__((vector_size(16)));
            int x = 0;
            for (; x + 4 <= width; x += 4) {
                Words words;
                std::memcpy(&words, from + x, sizeof words);
                const Four alpha = __builtin_convertvector(words >> 24, Four);
                std::memcpy(to + x, &alpha, sizeof alpha);
            }
            for (; x < width; ++x) to[x] = static_cast<float>(qAlpha(from[x]));
            continue;
        }
        for (int x = 0; x < width; ++x) {
            to[4 * x] = static_cast<float>(qAlpha(from[x]));
            to[4 * x + 1] = static_cast<float>(qRed(from[x]));
            to[4 * x + 2] = static_cast<float>(qGreen(from[x]));
            to[4 * x + 3] = static_cast<float>(qBlue(from[x]));
        }
    }
}

void markCovered(const Plane& coverage, std::vector<char>& hidden) {
    const int w = coverage.width, h = coverage.height;
    hidden.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    if (w < 3 || h < 3) return;
    // Per row first: covered with both neighbours along the row.
    thread_local std::vector<char> along;
    along.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
    // Each pixel's test once, then its neighbours' flags joined eight at a time.
    thread_local std::vector<char> full;
    full.resize(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        const float* row = coverage.row(y);
        char* to = along.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        char* f = full.data();
        for (int x = 0; x < w; ++x) f[x] = row[x] >= 255;
        int x = 1;
        for (; x + 9 <= w; x += 8) putEight(to + x, eightAt(f + x - 1) & eightAt(f + x) & eightAt(f + x + 1));
        for (; x + 1 < w; ++x) to[x] = f[x - 1] & f[x] & f[x + 1];
    }
    for (int y = 1; y + 1 < h; ++y) {
        const char* above = along.data() + static_cast<std::size_t>(y - 1) * static_cast<std::size_t>(w);
        char* to = hidden.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        int x = 0;
        for (; x + 8 <= w; x += 8) putEight(to + x, eightAt(above + x) & eightAt(above + x + w) & eightAt(above + x + 2 * w));
        for (; x < w; ++x) to[x] = above[x] & above[x + w] & above[x + 2 * w];
    }
}

void scaleUp(const Plane& plane, int shrink, double shiftX, double shiftY, std::uint32_t colour, const std::vector<char>* hidden,
             QImage& image, std::vector<Stretch>& stretches) {
    stretches.clear();
    const int w = image.width(), h = image.height(), c = plane.channels, s = shrink;
    // The plane's inked columns and rows, and the full pixels whose samples reach them.
    int left = plane.width, right = -1, top = plane.height, bottom = -1;
    for (int y = 0; y < plane.height; ++y) {
        const float* row = plane.row(y);
        int first = 0;
        while (first < plane.width * c && row[first] <= 0) ++first;
        if (first == plane.width * c) continue;
        int last = plane.width * c - 1;
        while (row[last] <= 0) --last;
        left = std::min(left, first / c), right = std::max(right, last / c), top = std::min(top, y), bottom = std::max(bottom, y);
    }
    if (right < 0) return;
    const auto fullFrom = [s](int first, double shift) { return static_cast<int>(std::floor((first - 0.5) * s + shift - 0.5)); };
    const auto fullTo = [s](int last, double shift) { return static_cast<int>(std::ceil((last + 1.5) * s + shift - 0.5)) + 1; };
    // Whole blocks, so that every block drawn is written whole.
    const int blocksAcross = (w + s - 1) / s, blocksDown = (h + s - 1) / s;
    const int blockLeft = std::max(0, fullFrom(left, shiftX) / s), blockRight = std::min(blocksAcross, (fullTo(right, shiftX) + s - 1) / s);
    const int blockTop = std::max(0, fullFrom(top, shiftY) / s), blockBottom = std::min(blocksDown, (fullTo(bottom, shiftY) + s - 1) / s);
    if (blockLeft >= blockRight || blockTop >= blockBottom) return;
    const int x0 = blockLeft * s, x1 = std::min(w, blockRight * s);
    const auto across = static_cast<std::size_t>((x1 - x0) * c);

    // Each row of the plane scaled up along itself once, over the columns drawn; two at a
    // time, as each full row mixes the two nearest.
    thread_local std::vector<int> columns;
    thread_local std::vector<float> weights, wide[2];
    thread_local std::vector<std::uint32_t> painted;
    columns.resize(static_cast<std::size_t>(x1 - x0));
    weights.resize(static_cast<std::size_t>(x1 - x0));
    for (int x = x0; x < x1; ++x) {
        const double u = (x + 0.5 - shiftX) / s - 0.5;
        const double l = std::floor(u);
        // Columns further out than two beyond the plane read its zeros as these do.
        columns[static_cast<std::size_t>(x - x0)] = std::clamp(static_cast<int>(l), -2, plane.width + 1);
        weights[static_cast<std::size_t>(x - x0)] = static_cast<float>(u - l);
    }
    for (auto& buffer : wide) buffer.resize(across);
    // The plane's row y scaled up along itself, over the columns of the band's runs.
    thread_local std::vector<Stretch> band;
    thread_local std::vector<float> padded;
    const auto scaledRow = [&](int y, int k) -> const float* {
        if (y < 0 || y >= plane.height) return nullptr;
        float* to = wide[static_cast<std::size_t>(k)].data();
        const float* from = plane.row(y);
        if (c == 1) {
            // A coverage row with zeros beyond both ends, so that no sample asks whether it is
            // inside; columns further out read the zeros too.
            padded.assign(static_cast<std::size_t>(plane.width) + 5, 0.f);
            std::copy(from, from + plane.width, padded.begin() + 2);
            const float* inside = padded.data() + 2;
            for (const Stretch& run : band)
                for (int x = run.x0 - x0; x < run.x1 - x0; ++x) {
                    const int column = columns[static_cast<std::size_t>(x)];
                    const float l = inside[column], r = inside[column + 1];
                    to[x] = l + weights[static_cast<std::size_t>(x)] * (r - l);
                }
            return to;
        }
        for (const Stretch& run : band)
            for (int x = run.x0 - x0; x < run.x1 - x0; ++x) {
                const int column = columns[static_cast<std::size_t>(x)];
                const float t = weights[static_cast<std::size_t>(x)];
                for (int ch = 0; ch < c; ++ch) {
                    const float l = column >= 0 && column < plane.width ? from[column * c + ch] : 0.f;
                    const float r = column + 1 >= 0 && column + 1 < plane.width ? from[(column + 1) * c + ch] : 0.f;
                    to[x * c + ch] = l + t * (r - l);
                }
            }
        return to;
    };
    // Coverage in quarter steps painted in the colour, worked out once.
    constexpr int steps = 4 * 255;
    if (c == 1) {
        painted.resize(steps + 1);
        const float a = static_cast<float>(qAlpha(colour)), r = static_cast<float>(qRed(colour)), g = static_cast<float>(qGreen(colour)),
                    b = static_cast<float>(qBlue(colour));
        for (int i = 0; i <= steps; ++i) {
            const float f = static_cast<float>(i) / steps;
            painted[static_cast<std::size_t>(i)] = qRgba(roundedByte(r * f), roundedByte(g * f), roundedByte(b * f), roundedByte(a * f));
        }
    }
    const auto isHidden = [&](int bx, int by) {
        return hidden && bx < plane.width && by < plane.height &&
               (*hidden)[static_cast<std::size_t>(by) * static_cast<std::size_t>(plane.width) + static_cast<std::size_t>(bx)];
    };

    thread_local std::vector<float> mixed;
    mixed.resize(across);
    // The plane's rows scaled up for the band above, which this one reads again when it
    // draws the same columns: each band reads three rows, and each row is read by three.
    thread_local std::vector<Stretch> bandAbove;
    bandAbove.clear();
    int scaled[2] = {-2, -2};
    const float* rows[2] = {nullptr, nullptr};
    for (int by = blockTop; by < blockBottom; ++by) {
        const int y0 = by * s, y1 = std::min(h, y0 + s);
        // The band's runs of blocks drawn.
        band.clear();
        for (int bx = blockLeft; bx < blockRight;) {
            if (isHidden(bx, by)) {
                ++bx;
                continue;
            }
            int end = bx;
            while (end < blockRight && !isHidden(end, by)) ++end;
            band.push_back({bx * s, std::min(w, end * s), y0, y1});
            bx = end;
        }
        const bool sameColumns = std::equal(band.begin(), band.end(), bandAbove.begin(), bandAbove.end(),
                                            [](const Stretch& a, const Stretch& b) { return a.x0 == b.x0 && a.x1 == b.x1; });
        if (!sameColumns) scaled[0] = scaled[1] = -2;
        bandAbove.assign(band.begin(), band.end());
        // The band's rows sample at most three rows of the plane, two at a time.
        const auto row = [&](int y) -> const float* {
            for (int k = 0; k < 2; ++k)
                if (scaled[k] == y) return rows[k];
            const int k = scaled[0] == y - 1 ? 1 : 0;
            scaled[k] = y;
            return rows[k] = scaledRow(y, k);
        };
        for (int y = y0; y < y1; ++y) {
            auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
            const double v = (y + 0.5 - shiftY) / s - 0.5;
            const int upper = static_cast<int>(std::floor(v));
            const float* a = row(upper);
            const float* b = row(upper + 1);
            const float down = static_cast<float>(v - upper);
            for (const Stretch& run : band) {
                const auto offset = static_cast<std::size_t>((run.x0 - x0) * c);
                const int n = run.x1 - run.x0;
                QRgb* o = out + run.x0;
                if (c == 1 && a && b) {
                    mixAndPaint(o, a + offset, b + offset, down, painted.data(), steps, n);
                    continue;
                }
                float* m = mixed.data() + offset;
                mixRows(m, a ? a + offset : nullptr, b ? b + offset : nullptr, down, static_cast<std::size_t>(n * c));
                if (c == 1) {
                    for (int x = 0; x < n; ++x) o[x] = painted[stepOf(m[x], steps)];
                    continue;
                }
                for (int x = 0; x < n; ++x) {
                    const int alpha = roundedByte(m[4 * x]);
                    o[x] = qRgba(std::min(roundedByte(m[4 * x + 1]), alpha), std::min(roundedByte(m[4 * x + 2]), alpha),
                                 std::min(roundedByte(m[4 * x + 3]), alpha), alpha);
                }
            }
        }
        // Each run joins the stretch above when it spans the same columns.
        for (const Stretch& run : band) {
            auto above = std::find_if(stretches.begin(), stretches.end(), [&](const Stretch& t) { return t.y1 == run.y0 && t.x0 == run.x0 && t.x1 == run.x1; });
            if (above != stretches.end()) above->y1 = run.y1;
            else stretches.push_back(run);
        }
    }
}

}  // namespace platform::ui::detail
