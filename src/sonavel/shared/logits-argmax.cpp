/*
 * Turns the leading frames of a logits array into the index of each frame's largest value, or into
 * copies of the rows themselves. Both entry points build a FrameReader, whose constructor rejects
 * arrays that are not three-dimensional, limit the requested count to the frames present, and copy
 * out one row at a time.
 */
#include "sonavel/shared/logits-argmax.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/ml/multi-array-values.hpp"

namespace sonavel {
namespace {

// Rows of a logits array [batch, frames, vocabulary], of batch 0, as 32-bit floats.
class FrameReader {
public:
    explicit FrameReader(const platform::MultiArray& logits) : logits_(logits) {
        if (logits.shape().size() != 3) throw std::invalid_argument("logits must have shape [batch, frames, vocabulary]");
    }
    std::size_t frames() const { return logits_.shape()[1]; }
    std::size_t vocabulary() const { return logits_.shape()[2]; }

    std::vector<float> row(std::size_t frame) const {
        std::vector<float> values(vocabulary());
        // The start is a logical index in row order, so no batch but the first is reached: with a
        // vocabulary of 5, frame 2 covers elements 10 to 14.
        platform::readFloats(logits_, values, frame * vocabulary());
        return values;
    }

private:
    // Held by reference: the array must outlive the reader.
    const platform::MultiArray& logits_;
};

}  // namespace

std::vector<int> LogitsArgmax::argmaxPerFrame(const platform::MultiArray& logits, std::size_t frames) {
    FrameReader reader(logits);
    frames = std::min(frames, reader.frames());
    std::vector<int> best;
    best.reserve(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const std::vector<float> row = reader.row(frame);
        // max_element keeps the first of equal maxima.
        best.push_back(row.empty() ? 0 : static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin()));
    }
    return best;
}

std::vector<std::vector<float>> LogitsArgmax::leadingRows(const platform::MultiArray& logits, std::size_t count) {
    FrameReader reader(logits);
    std::vector<std::vector<float>> rows;
    for (std::size_t frame = 0; frame < std::min(count, reader.frames()); ++frame) rows.push_back(reader.row(frame));
    return rows;
}

}  // namespace sonavel
