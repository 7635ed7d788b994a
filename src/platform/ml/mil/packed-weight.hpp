#pragma once
// Compressed weights kept as the bundle stores them: int8 and 4-bit blockwise data with
// their scales and offsets, and palette indices with their tables. The products that read
// a weight (linear, matmul, conv) decode it a panel at a time into a small buffer, so that
// a 4-bit model holds about an eighth of what its fp32 weights would take. The values are
// those the constexpr op computes when it expands the weight whole. An fp32 weight only
// products read may be held here too, packed once as their kernel reads it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace platform::mil {

class ConstantData;
class GemmPackedOperand;
class NodeView;

class PackedWeight {
public:
    virtual ~PackedWeight() = default;
    // Elements [begin, begin + count) of the weight in row-major order, as fp32.
    virtual void decode(std::size_t begin, std::size_t count, float* out) const = 0;
    // Bytes held to decode it: the packed data and its scales, offsets or tables.
    virtual std::size_t heldBytes() const = 0;
    // The weight as the product's kernel reads it, where it is held so; null otherwise.
    virtual const GemmPackedOperand* productOperand() const { return nullptr; }
};

// A block of the weight seen as a matrix of rows of width elements: rows [row, row + rows)
// and columns [column, column + columns), into out with rows of stride elements.
void decodePanel(const PackedWeight& weight, std::size_t width, std::size_t row, std::size_t rows, std::size_t column, std::size_t columns, float* out,
                 std::size_t stride);

// An fp16 blob constant kept as stored and widened a panel at a time by the products that
// read it; null for any other constant (or one already decoded, or misaligned).
std::shared_ptr<const PackedWeight> storedHalfWeightOf(const std::shared_ptr<const ConstantData>& constant);

// How products read an fp32 weight: as B of x · weightᵀ (a matrix, transposed), as B of
// x · weight (plain), or as A, each of groups equal runs of its rows ([C_out, ...], a conv's).
struct ProductForm {
    enum class Kind : std::uint8_t { transposed, plain, rows };
    Kind kind = Kind::transposed;
    std::size_t groups = 1;
    friend bool operator==(const ProductForm&, const ProductForm&) = default;
    friend auto operator<=>(const ProductForm&, const ProductForm&) = default;
};

// The weight packed once in the layout the products' kernel reads in that form, in place of
// the stored one: as many bytes as the weight.
std::shared_ptr<const PackedWeight> productPackedWeightOf(const ConstantData& weight, ProductForm form);

// The weight a constexpr node computes, kept packed: null for an op or a form that is not
// kept so (sparse weights, vector palettes, floating data). constantOf gives the node's
// constant parameters, to hold for as long as the weight lives.
std::shared_ptr<const PackedWeight> packedWeightOf(const NodeView& node,
                                                   const std::function<std::shared_ptr<const ConstantData>(std::string_view parameter)>& constantOf);

}  // namespace platform::mil
