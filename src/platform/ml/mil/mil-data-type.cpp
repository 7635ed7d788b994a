/*
 * Describes element types through one table and a few switches: their spelling, their width in
 * bits, their code in blob storage and the array type they are exchanged as. Lookups from a type
 * index the table directly, while lookups from a name or a code scan it and give nothing when no
 * row matches. The table's rows therefore have to stay in the order of the enum, and a new type
 * needs both an enumerator and a row at the same place.
 */
#include "platform/ml/mil/mil-data-type.hpp"

#include <array>
#include <utility>

namespace platform::mil {
namespace {

struct TypeFacts {
    MilDataType type;
    std::string_view name;
    int bits;
    std::uint32_t blobCode;  // 0: none
};

// Row k describes the enumerator of value k: fp16 is the third enumerator, so its row is at index
// 2. A row out of place would give a type another type's name, width and code.
constexpr std::array<TypeFacts, 22> facts{{
    {MilDataType::boolean, "bool", 0, 0},       {MilDataType::string, "string", 0, 0},
    {MilDataType::fp16, "fp16", 16, 1},         {MilDataType::fp32, "fp32", 32, 2},
    {MilDataType::fp64, "fp64", 64, 0},         {MilDataType::bf16, "bf16", 16, 5},
    {MilDataType::fp8e4m3fn, "fp8e4m3fn", 8, 16}, {MilDataType::fp8e5m2, "fp8e5m2", 8, 17},
    {MilDataType::int4, "int4", 4, 8},          {MilDataType::int8, "int8", 8, 4},
    {MilDataType::int16, "int16", 16, 6},       {MilDataType::int32, "int32", 32, 14},
    {MilDataType::int64, "int64", 64, 0},       {MilDataType::uint1, "uint1", 1, 9},
    {MilDataType::uint2, "uint2", 2, 10},       {MilDataType::uint3, "uint3", 3, 12},
    {MilDataType::uint4, "uint4", 4, 11},       {MilDataType::uint6, "uint6", 6, 13},
    {MilDataType::uint8, "uint8", 8, 3},        {MilDataType::uint16, "uint16", 16, 7},
    {MilDataType::uint32, "uint32", 32, 15},    {MilDataType::uint64, "uint64", 64, 0},
}};

const TypeFacts& factsOf(MilDataType type) { return facts[static_cast<std::size_t>(type)]; }

}  // namespace

std::string_view milTypeName(MilDataType type) { return factsOf(type).name; }

// The match is exact and case-sensitive; an unknown spelling gives nullopt.
std::optional<MilDataType> milTypeFromName(std::string_view name) {
    for (const auto& entry : facts) {
        if (entry.name == name) return entry.type;
    }
    return std::nullopt;
}

int milTypeBits(MilDataType type) { return factsOf(type).bits; }

bool isFloatingType(MilDataType type) {
    return type == MilDataType::fp16 || type == MilDataType::fp32 || type == MilDataType::fp64 || type == MilDataType::bf16 ||
           type == MilDataType::fp8e4m3fn || type == MilDataType::fp8e5m2;
}

bool isSignedIntegerType(MilDataType type) {
    return type == MilDataType::int4 || type == MilDataType::int8 || type == MilDataType::int16 || type == MilDataType::int32 ||
           type == MilDataType::int64;
}

// The range test counts on uint1 to uint64 standing together at the end of the enum.
bool isIntegerType(MilDataType type) { return isSignedIntegerType(type) || (type >= MilDataType::uint1 && type <= MilDataType::uint64); }

std::optional<std::uint32_t> blobTypeCode(MilDataType type) {
    const auto code = factsOf(type).blobCode;
    return code ? std::optional(code) : std::nullopt;
}

std::optional<MilDataType> typeOfBlobCode(std::uint32_t code) {
    for (const auto& entry : facts) {
        // Code 0 marks rows without a code. Without the first test, a lookup of 0 would return
        // boolean, the first such row.
        if (entry.blobCode != 0 && entry.blobCode == code) return entry.type;
    }
    return std::nullopt;
}

std::optional<MultiArrayDataType> arrayTypeOf(MilDataType type) {
    switch (type) {
        case MilDataType::fp16: return MultiArrayDataType::float16;
        case MilDataType::fp32: return MultiArrayDataType::float32;
        case MilDataType::fp64: return MultiArrayDataType::float64;
        case MilDataType::int32: return MultiArrayDataType::int32;
        default: return std::nullopt;
    }
}

std::optional<MilDataType> programTypeOf(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return MilDataType::fp16;
        case MultiArrayDataType::float32: return MilDataType::fp32;
        case MultiArrayDataType::float64: return MilDataType::fp64;
        case MultiArrayDataType::int32: return MilDataType::int32;
    }
    // Reached just for a value outside the enumerators.
    return std::nullopt;
}

}  // namespace platform::mil
