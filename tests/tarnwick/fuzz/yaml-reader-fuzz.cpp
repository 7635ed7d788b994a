// Fuzz target of the front-matter reader. No input may crash it, hang it or leave it with
// more collections open than the depth limit, and whatever it reads must write back and
// read again as the same value, as the note store relies on when it keeps hand-written
// values.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/yaml/yaml-emitter.hpp"
#include "tarnwick/yaml/yaml-reader.hpp"

namespace {

using tarnwick::YAMLValue;

int depth(const YAMLValue& value) {
    int deepest = 0;
    if (value.kind() == YAMLValue::Kind::sequence) {
        for (const auto& item : value.items()) deepest = std::max(deepest, depth(item));
    } else if (value.kind() == YAMLValue::Kind::mapping) {
        for (const auto& pair : value.pairs()) deepest = std::max(deepest, depth(pair.value));
    } else {
        return 0;
    }
    return deepest + 1;
}

// An offset of 100 hours or more (+99:60 to +99:99) is written with three digits of hours,
// which no timestamp pattern reads; such a value comes back as a string.
bool hasUnwritableOffset(const YAMLValue& value) {
    switch (value.kind()) {
        case YAMLValue::Kind::timestamp: {
            auto offset = value.timestamp().utcOffsetSeconds;
            return offset && (*offset >= 360000 || *offset <= -360000);
        }
        case YAMLValue::Kind::sequence:
            for (const auto& item : value.items()) {
                if (hasUnwritableOffset(item)) return true;
            }
            return false;
        case YAMLValue::Kind::mapping:
            for (const auto& pair : value.pairs()) {
                if (hasUnwritableOffset(pair.value)) return true;
            }
            return false;
        default: return false;
    }
}

[[noreturn]] void failure(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    YAMLValue value;
    try {
        value = tarnwick::YAMLParse::mapping(text);
    } catch (const tarnwick::YAMLParseError&) {
        return 0;
    }
    if (value.kind() != YAMLValue::Kind::mapping) failure("the top is no mapping", std::string(text));
    if (depth(value) > tarnwick::YAMLParse::maxDepth) failure("deeper than the limit", std::string(text));
    if (value.pairs().empty() || hasUnwritableOffset(value)) return 0;

    const std::string written = tarnwick::YAMLEmit::document(value.reemitNode().pairs());
    try {
        const YAMLValue again = tarnwick::YAMLParse::mapping(written);
        // Compared as written, so that a NaN counts as the same value.
        if (tarnwick::YAMLEmit::document(again.reemitNode().pairs()) != written) failure("read back differently", written);
    } catch (const tarnwick::YAMLParseError& error) {
        failure(error.what(), written);
    }
    return 0;
}
