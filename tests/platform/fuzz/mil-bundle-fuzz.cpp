// Fuzz target of the model bundle readers: the program text parser and the description in
// coremldata.bin. The first byte chooses the reader. No input may crash them, hang them or
// make them allocate by a number read from the input; a program that parses prints as a
// text that parses back to the same print, in both dialects.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ml/mil/bundle-description.hpp"
#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/model-error.hpp"

namespace {

void parseProgram(std::string_view text) {
    using namespace platform::mil;
    MilProgram program;
    try {
        program = parseMilProgram(text);
    } catch (const MilSyntaxError&) {
        return;
    }
    for (auto dialect : {MilDialect::v1_0, MilDialect::v1_3}) {
        const std::string printed = printMilProgram(program, dialect);
        try {
            if (printMilProgram(parseMilProgram(printed), dialect) != printed) std::abort();
        } catch (const MilSyntaxError&) {
            std::abort();  // what we print, we must read
        }
    }
}

void readDescription(std::string_view bytes) {
    try {
        platform::mil::BundleDescription::parse({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "fuzz");
    } catch (const platform::ModelError& error) {
        if (error.errorCase() != platform::ModelError::Case::damagedBundle &&
            error.errorCase() != platform::ModelError::Case::unsupportedBundle) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] == 'D') {
        readDescription(rest);
    } else {
        parseProgram(rest);
    }
    return 0;
}
