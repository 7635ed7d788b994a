#pragma once
// Tables of op cases for tests of the ML Program kernels: each case a small program over
// named inputs whose values are compared with numpy (or torch) expressions over the same
// inputs, the program written as a bundle and run through Model.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace miltest {

struct CaseInput {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string type = "fp32";    // fp32, int32
    std::vector<float> values{};  // given instead of random ones
    float low = -4, high = 4;     // of the random ones (int32: rounded down)
};

struct OpCase {
    std::string name;
    std::vector<CaseInput> inputs{};
    // Statements, each defining the values the test compares ...
    std::vector<std::string> statements{};
    // ... with these expressions over the inputs (by name), one per value in order.
    std::vector<std::string> references{};
    const char* opset = "ios18";
    std::vector<std::string> before{};  // statements whose values are not compared
    float tolerance = 0;                // relative (against max(1, |expected|)); 0: exact
    bool torch = false;                 // the references use torch (as torch, F for its functional module)
    std::string definitions{};          // Python run before the case's references (helpers they call)
};

// Runs every case and compares each value and its shape.
void expectCasesMatch(const std::filesystem::path& folder, const std::vector<OpCase>& cases);

// Literals of small vectors: "tensor<int32, [3]>([1, 0, 2])", "tensor<bool, [2]>([true, false])".
std::string intsLiteral(const std::vector<int>& values);
std::string boolsLiteral(const std::vector<bool>& values);

}  // namespace miltest
