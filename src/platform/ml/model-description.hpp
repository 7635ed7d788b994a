#pragma once
// What a model declares about itself: its inputs and outputs with their element types and
// the shapes they may take, the buffers of its state, and free-form metadata from its
// maker. Model wrappers read it to size their buffers and to check a bundle when it loads;
// a prediction checks its inputs against it.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"

namespace platform {

// The sizes one dimension may take, both ends included.
struct SizeRange {
    std::size_t lowerBound = 1;
    std::optional<std::size_t> upperBound{};  // none: unbounded
    bool operator==(const SizeRange&) const = default;
};

// Which shapes a multi-array feature accepts besides its declared one.
struct MultiArrayShapeConstraint {
    enum class Type {
        unspecified,  // exactly the declared shape (a fixed-shape feature)
        enumerated,   // one of enumeratedShapes
        range,        // as many dimensions as sizeRanges, each within its range
    };
    Type type = Type::unspecified;
    std::vector<MultiArray::Shape> enumeratedShapes{};
    std::vector<SizeRange> sizeRanges{};  // one per dimension
    bool operator==(const MultiArrayShapeConstraint&) const = default;
};

struct MultiArrayConstraint {
    MultiArray::Shape shape{};  // the declared shape; for flexible features the default one
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    MultiArrayShapeConstraint shapeConstraint{};

    // A fixed shape.
    static MultiArrayConstraint fixed(MultiArray::Shape shape, MultiArrayDataType dataType = MultiArrayDataType::float32);
    // One of a list of shapes; the first is the declared one.
    static MultiArrayConstraint enumerated(std::vector<MultiArray::Shape> shapes,
                                           MultiArrayDataType dataType = MultiArrayDataType::float32);
    // A size range per dimension; the declared shape is the lower bounds.
    static MultiArrayConstraint ranged(std::vector<SizeRange> sizeRanges,
                                       MultiArrayDataType dataType = MultiArrayDataType::float32);

    // Whether an array of this shape may be given for the feature.
    bool accepts(const MultiArray::Shape& candidate) const;
    bool operator==(const MultiArrayConstraint&) const = default;
};

struct FeatureDescription {
    // None for a feature that is not a multi-array; such a feature has no shape.
    std::optional<MultiArrayConstraint> multiArrayConstraint{};
    bool isOptional = false;  // an input the model runs without
    bool operator==(const FeatureDescription&) const = default;
};
// By feature name, enumerated in name order.
using FeatureDescriptions = std::map<std::string, FeatureDescription, std::less<>>;

// One buffer that a stateful model keeps from one prediction to the next. Its layout is
// how the runtime lays the buffer out: padded rows unless the model asks for dense ones.
struct StateBufferDescription {
    MultiArray::Shape shape{};
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    MultiArrayLayout layout = MultiArrayLayout::padded;
    bool operator==(const StateBufferDescription&) const = default;
};
// By buffer name; empty for a stateless model.
using StateDescription = std::map<std::string, StateBufferDescription, std::less<>>;

// The description of one function of a bundle (a single-function bundle has one).
struct ModelDescription {
    FeatureDescriptions inputs{};
    FeatureDescriptions outputs{};
    StateDescription states{};  // shared by every function of the bundle
    std::map<std::string, std::string, std::less<>> creatorDefinedMetadata{};
    bool operator==(const ModelDescription&) const = default;
};

// "[1, 80, 3000]", as error messages show shapes.
std::string shapeText(const MultiArray::Shape& shape);

}  // namespace platform
