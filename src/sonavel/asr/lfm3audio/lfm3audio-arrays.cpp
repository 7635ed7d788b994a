/*
 * Allocates the tensors that model calls reuse, maps weight tables from disk and turns token ids,
 * ready embeddings or a mix with audio into rows of half-precision values. Arrays are built from a
 * model's description and handed to predictions by name through a provider whose entries can be
 * swapped between calls. Tables are checked for size when mapped, and each token id is checked
 * against the vocabulary before its row is copied. A mixed input written in several pieces depends
 * on the caller passing the pieces in order with the same audio cursor.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"

namespace sonavel {

using platform::MultiArray;
using platform::MultiArrayDataType;

LFM3AudioInputs::LFM3AudioInputs(LFM3AudioArrayMap arrays) : values_(std::move(arrays)) {
    // Walks the member, not the parameter, which has been moved from by now.
    for (const auto& [name, array] : values_) names_.insert(name);
}

// Arrays are compared by pointer, not by contents. The map's transparent comparator lets the
// lookup use the string_view directly, so a std::string is built only when a name is new.
void LFM3AudioInputs::set(std::shared_ptr<MultiArray> array, std::string_view name) {
    auto existing = values_.find(name);
    if (existing != values_.end()) {
        if (existing->second != array) existing->second = std::move(array);
        return;
    }
    values_.emplace(std::string(name), std::move(array));
}

std::shared_ptr<MultiArray> LFM3AudioInputs::featureValue(std::string_view name) const {
    auto value = values_.find(name);
    return value == values_.end() ? nullptr : value->second;
}

namespace LFM3AudioArrays {

std::shared_ptr<MultiArray> float16(const MultiArray::Shape& shape, float fill) {
    auto array = MultiArray::make(shape, MultiArrayDataType::float16, true, platform::MultiArrayLayout::dense);
    // A zero fill writes nothing and relies on make to deliver zeroed memory. The dense layout
    // lets one linear run of count() elements cover the whole array.
    if (fill != 0.0f) std::fill_n(array->data<std::uint16_t>(), array->count(), platform::float16FromFloat(fill));
    return array;
}

std::shared_ptr<MultiArray> int32(const MultiArray::Shape& shape, std::int32_t fill) {
    auto array = MultiArray::make(shape, MultiArrayDataType::int32, true, platform::MultiArrayLayout::dense);
    if (fill != 0) std::fill_n(array->data<std::int32_t>(), array->count(), fill);
    return array;
}

namespace {

LFM3AudioArrayMap zeroArrays(const platform::FeatureDescriptions& features, bool requireShape) {
    LFM3AudioArrayMap arrays;
    for (const auto& [name, feature] : features) {
        if (!feature.multiArrayConstraint) continue;
        const auto& constraint = *feature.multiArrayConstraint;
        // A backing must be allocated before the prediction runs, so an output whose size is not
        // declared cannot have one.
        if (requireShape && constraint.shape.empty()) {
            throw LFM3AudioError::invalidModel("output " + name + " has no static shape");
        }
        arrays[name] = constraint.dataType == MultiArrayDataType::int32 ? int32(constraint.shape, 0)
                                                                        : float16(constraint.shape, 0.0f);
    }
    return arrays;
}

}  // namespace

LFM3AudioArrayMap zeroInputs(const platform::ModelDescription& description) { return zeroArrays(description.inputs, false); }

LFM3AudioArrayMap outputBackings(const platform::ModelDescription& description) {
    return zeroArrays(description.outputs, true);
}

// Callers index the pointer as row * width + column, which is right only without gaps between
// rows; hence the contiguity check besides the type check.
std::uint16_t* float16Data(const MultiArray& array, std::string_view name) {
    if (array.dataType() != MultiArrayDataType::float16 || !array.isContiguous()) {
        throw LFM3AudioError::processingFailed(fmt::format("tensor {} is not a dense float16 array", name));
    }
    return array.data<std::uint16_t>();
}

}  // namespace LFM3AudioArrays

namespace LFM3AudioTables {

LFM3AudioTable mapped(const std::filesystem::path& file, std::size_t expectedBytes) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw LFM3AudioError::modelNotFound(file.filename().string());
    auto table = std::make_shared<const platform::MappedFile>(file);
    // Later reads compute offsets from the expected dimensions, so a shorter file would send them
    // past the end of the mapping.
    if (table->size() != expectedBytes) {
        throw LFM3AudioError::invalidModel(
            fmt::format("{} is {} bytes, expected {}", file.filename().string(), table->size(), expectedBytes));
    }
    return table;
}

std::vector<float> float32(const std::filesystem::path& file, std::size_t count) {
    const auto table = mapped(file, count * sizeof(float));
    std::vector<float> values(count);
    // The values are copied out, so the mapping can go when this returns. Bytes are taken as they
    // stand, which requires a little-endian host.
    std::memcpy(values.data(), table->data(), count * sizeof(float));
    return values;
}

}  // namespace LFM3AudioTables

std::size_t LFM3AudioRows::rowCount(std::size_t hidden) const {
    // Zero hidden is answered before the division. An incomplete last row is not counted: 10
    // values at hidden 4 make 2 rows.
    if (const auto* rows = std::get_if<EmbeddingRows>(&value_)) return hidden == 0 ? 0 : rows->values.size() / hidden;
    if (const auto* tokens = std::get_if<TokenIds>(&value_)) return tokens->ids.size();
    return std::get<TokenIdsWithAudio>(value_).ids.size();
}

namespace {

void copyTokenRow(std::int32_t id, std::uint16_t* destination, const LFM3AudioEmbeddingTable& embedding) {
    if (id < 0 || std::size_t(id) >= embedding.vocab) {
        throw LFM3AudioError::processingFailed(fmt::format("token id {} out of range", id));
    }
    std::memcpy(destination, embedding.row(std::size_t(id)), embedding.hidden * sizeof(std::uint16_t));
}

}  // namespace

// With ids [5, P, P, 7], P the placeholder, and two audio rows, write(0, 2) gives token row 5 and
// audio row 0 and leaves the cursor at 1; write(2, 2) then gives audio row 1 and token row 7. The
// cursor starts at 0 for a new feed.
void LFM3AudioRows::write(std::size_t start, std::size_t count, std::uint16_t* destination,
                          const LFM3AudioEmbeddingTable& embedding, std::size_t& rowCursor) const {
    const std::size_t hidden = embedding.hidden;
    if (const auto* tokens = std::get_if<TokenIds>(&value_)) {
        for (std::size_t i = 0; i < count; ++i) copyTokenRow(tokens->ids.at(start + i), destination + i * hidden, embedding);
        return;
    }
    if (const auto* rows = std::get_if<EmbeddingRows>(&value_)) {
        if (rows->values.size() < hidden * (start + count)) throw LFM3AudioError::processingFailed("row overflow");
        std::memcpy(destination, rows->values.data() + start * hidden, count * hidden * sizeof(std::uint16_t));
        return;
    }
    const auto& mixed = std::get<TokenIdsWithAudio>(value_);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t id = mixed.ids.at(start + i);
        if (id != mixed.placeholder) {
            copyTokenRow(id, destination + i * hidden, embedding);
            continue;
        }
        // Tested before the copy, so the cursor never passes the last whole audio row.
        if (mixed.audio.size() < hidden * (rowCursor + 1)) {
            throw LFM3AudioError::processingFailed("more placeholders than audio rows");
        }
        std::memcpy(destination + i * hidden, mixed.audio.data() + rowCursor * hidden, hidden * sizeof(std::uint16_t));
        ++rowCursor;
    }
}

}  // namespace sonavel
