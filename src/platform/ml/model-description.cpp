/*
 * Builds the three kinds of shape constraint and decides whether a given shape satisfies one. The
 * factories keep the constraint's type and its list in step, which matters because accepts reads
 * only what the type selects. The flexible kinds derive their declared shape from that same list.
 */
#include "platform/ml/model-description.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace platform {

MultiArrayConstraint MultiArrayConstraint::fixed(MultiArray::Shape shape, MultiArrayDataType dataType) {
    return {.shape = std::move(shape), .dataType = dataType};
}

MultiArrayConstraint MultiArrayConstraint::enumerated(std::vector<MultiArray::Shape> shapes, MultiArrayDataType dataType) {
    // Copied out before the list is moved into the result. An empty list declares an empty shape,
    // and accepts then refuses every candidate.
    MultiArray::Shape declared = shapes.empty() ? MultiArray::Shape{} : shapes.front();
    return {.shape = std::move(declared),
            .dataType = dataType,
            .shapeConstraint = {.type = MultiArrayShapeConstraint::Type::enumerated, .enumeratedShapes = std::move(shapes)}};
}

MultiArrayConstraint MultiArrayConstraint::ranged(std::vector<SizeRange> sizeRanges, MultiArrayDataType dataType) {
    MultiArray::Shape declared;
    // Ranges 1 to 1, 80 to 80 and 1 to 3000 declare [1, 80, 1].
    for (const auto& range : sizeRanges) declared.push_back(range.lowerBound);
    return {.shape = std::move(declared),
            .dataType = dataType,
            .shapeConstraint = {.type = MultiArrayShapeConstraint::Type::range, .sizeRanges = std::move(sizeRanges)}};
}

bool MultiArrayConstraint::accepts(const MultiArray::Shape& candidate) const {
    switch (shapeConstraint.type) {
        case MultiArrayShapeConstraint::Type::unspecified: return candidate == shape;
        case MultiArrayShapeConstraint::Type::enumerated:
            return std::find(shapeConstraint.enumeratedShapes.begin(), shapeConstraint.enumeratedShapes.end(), candidate) !=
                   shapeConstraint.enumeratedShapes.end();
        case MultiArrayShapeConstraint::Type::range: {
            const auto& ranges = shapeConstraint.sizeRanges;
            // The ranks must agree before the loop indexes both lists with one k.
            if (candidate.size() != ranges.size()) return false;
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                if (candidate[k] < ranges[k].lowerBound) return false;
                // With an upper bound of 3000, 3000 passes and 3001 fails; without one, only the
                // lower bound limits the size.
                if (ranges[k].upperBound && candidate[k] > *ranges[k].upperBound) return false;
            }
            return true;
        }
    }
    return false;
}

std::string shapeText(const MultiArray::Shape& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace platform
