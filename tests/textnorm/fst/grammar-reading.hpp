#pragma once
// Reading many written forms through a built-in grammar quickly, and tables of readings.

#include "textnorm/fst/languages.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::testing {

std::string trimmedSpaces(std::string_view text);

// Runs work(i) for every i below count on a few threads.
void onFewThreads(std::size_t count, const std::function<void(std::size_t)>& work);

// The grammar's reading of each written form, read twenty at a time with " | " between them.
std::vector<std::string> readInBatches(fst::Normalize normalize, const std::vector<std::string>& written);

struct GrammarCase {
    const char* code;
    const char* written;
    const char* spoken;
};
void expectReadings(const std::vector<GrammarCase>& cases);

}  // namespace textnorm::testing
