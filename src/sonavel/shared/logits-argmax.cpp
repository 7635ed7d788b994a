#include "sonavel/shared/logits-argmax.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/ml/float16.hpp"

namespace sonavel {
namespace {

// Reads element [0, frame, token] as a 32-bit float, whatever the element type.
class FrameReader {
public:
    explicit FrameReader(const platform::MultiArray& logits) : logits_(logits) {
        if (logits.shape().size() != 3) throw std::invalid_argument("logits must have shape [batch, frames, vocabulary]");
    }
    std::size_t frames() const { return logits_.shape()[1]; }
    std::size_t vocabulary() const { return logits_.shape()[2]; }

    float at(std::size_t frame, std::size_t token) const {
        std::size_t offset = frame * logits_.strides()[1] + token * logits_.strides()[2];
        switch (logits_.dataType()) {
            case platform::MultiArrayDataType::float32: return logits_.data<float>()[offset];
            case platform::MultiArrayDataType::float16: return platform::floatFromFloat16(logits_.data<std::uint16_t>()[offset]);
            case platform::MultiArrayDataType::float64: return static_cast<float>(logits_.data<double>()[offset]);
            case platform::MultiArrayDataType::int32: return static_cast<float>(logits_.data<std::int32_t>()[offset]);
        }
        return 0;
    }

private:
    const platform::MultiArray& logits_;
};

}  // namespace

std::vector<int> LogitsArgmax::argmaxPerFrame(const platform::MultiArray& logits, std::size_t frames) {
    FrameReader reader(logits);
    frames = std::min(frames, reader.frames());
    std::vector<int> best;
    best.reserve(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        std::size_t index = 0;
        float largest = reader.vocabulary() > 0 ? reader.at(frame, 0) : 0;
        for (std::size_t token = 1; token < reader.vocabulary(); ++token) {
            float value = reader.at(frame, token);
            if (value > largest) {
                largest = value;
                index = token;
            }
        }
        best.push_back(static_cast<int>(index));
    }
    return best;
}

std::vector<std::vector<float>> LogitsArgmax::leadingRows(const platform::MultiArray& logits, std::size_t count) {
    FrameReader reader(logits);
    std::size_t rows = std::min(count, reader.frames());
    std::vector<std::vector<float>> out(rows, std::vector<float>(reader.vocabulary()));
    for (std::size_t frame = 0; frame < rows; ++frame) {
        for (std::size_t token = 0; token < reader.vocabulary(); ++token) out[frame][token] = reader.at(frame, token);
    }
    return out;
}

}  // namespace sonavel
