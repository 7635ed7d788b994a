#pragma once
// Building blocks of the family's model code: a feature provider over fixed arrays,
// arrays made once from a model's description (zero inputs, output backings), tables
// mapped from raw little-endian files with an exact size check, the token embedding
// table, and the writer of the language model's input rows.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/files/mapped-file.hpp"
#include "platform/ml/feature-provider.hpp"
#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array.hpp"

namespace sonavel {

using LFM3AudioArrayMap = std::map<std::string, std::shared_ptr<platform::MultiArray>, std::less<>>;

// Hands the same array objects to every prediction; an array set again under its name
// keeps its value.
class LFM3AudioInputs : public platform::FeatureProvider {
public:
    explicit LFM3AudioInputs(LFM3AudioArrayMap arrays);

    // Nothing changes when the name already holds this very array.
    void set(std::shared_ptr<platform::MultiArray> array, std::string_view name);

    // The names given at construction; set() does not change them.
    std::set<std::string> featureNames() const override { return names_; }
    std::shared_ptr<platform::MultiArray> featureValue(std::string_view name) const override;

private:
    LFM3AudioArrayMap values_;
    std::set<std::string> names_;
};

namespace LFM3AudioArrays {
// Dense row-major arrays, every element set to fill.
std::shared_ptr<platform::MultiArray> float16(const platform::MultiArray::Shape& shape, float fill);
std::shared_ptr<platform::MultiArray> int32(const platform::MultiArray::Shape& shape, std::int32_t fill);
// A zero array per multi-array input: int32 where declared, else float16.
LFM3AudioArrayMap zeroInputs(const platform::ModelDescription& description);
// The same for the outputs, to install as a prediction's backings. Throws LFM3AudioError
// (invalidModel) for an output without a static shape.
LFM3AudioArrayMap outputBackings(const platform::ModelDescription& description);
// The array's float16 elements as one contiguous run; throws LFM3AudioError
// (processingFailed) for another element type or layout.
std::uint16_t* float16Data(const platform::MultiArray& array, std::string_view name);
}  // namespace LFM3AudioArrays

using LFM3AudioTable = std::shared_ptr<const platform::MappedFile>;

namespace LFM3AudioTables {
// The file mapped, refused unless exactly expectedBytes long. Throws LFM3AudioError:
// modelNotFound (the file name), invalidModel ("<name> is <size> bytes, expected <n>").
LFM3AudioTable mapped(const std::filesystem::path& file, std::size_t expectedBytes);
// count little-endian 32-bit floats of a file of exactly that size.
std::vector<float> float32(const std::filesystem::path& file, std::size_t count);
}  // namespace LFM3AudioTables

// vocab rows of hidden half-precision values, row = token id.
struct LFM3AudioEmbeddingTable {
    std::size_t vocab = 0;
    std::size_t hidden = 0;
    LFM3AudioTable data;

    const std::uint16_t* row(std::size_t id) const {
        return reinterpret_cast<const std::uint16_t*>(data->data()) + id * hidden;
    }
};

// What the language model is fed, one row per position.
class LFM3AudioRows {
public:
    struct TokenIds {
        std::vector<std::int32_t> ids;
    };
    struct EmbeddingRows {
        std::vector<std::uint16_t> values;  // hidden values per row, back to back
    };
    // Each placeholder id stands for the next audio row.
    struct TokenIdsWithAudio {
        std::vector<std::int32_t> ids;
        std::vector<std::uint16_t> audio;
        std::int32_t placeholder;
    };

    static LFM3AudioRows tokenIds(std::vector<std::int32_t> ids) { return LFM3AudioRows(TokenIds{std::move(ids)}); }
    static LFM3AudioRows embeddingRows(std::vector<std::uint16_t> values) {
        return LFM3AudioRows(EmbeddingRows{std::move(values)});
    }
    static LFM3AudioRows tokenIdsWithAudio(std::vector<std::int32_t> ids, std::vector<std::uint16_t> audio,
                                           std::int32_t placeholder) {
        return LFM3AudioRows(TokenIdsWithAudio{std::move(ids), std::move(audio), placeholder});
    }

    std::size_t rowCount(std::size_t hidden) const;

    // Rows start ..< start + count to destination, hidden values each. rowCursor is the
    // next audio row, carried by the caller across the calls of one feed. Throws
    // LFM3AudioError (processingFailed) for an id outside the table, too few rows, or
    // more placeholders than audio rows.
    void write(std::size_t start, std::size_t count, std::uint16_t* destination, const LFM3AudioEmbeddingTable& embedding,
               std::size_t& rowCursor) const;

    const std::variant<TokenIds, EmbeddingRows, TokenIdsWithAudio>& value() const { return value_; }

private:
    explicit LFM3AudioRows(std::variant<TokenIds, EmbeddingRows, TokenIdsWithAudio> value) : value_(std::move(value)) {}
    std::variant<TokenIds, EmbeddingRows, TokenIdsWithAudio> value_;
};

}  // namespace sonavel
