#pragma once
// The one safetensors reader of the speech package: the tensor entries of a file's JSON header,
// each with its absolute byte range. It copies no tensor data and never gives a range outside
// the bytes it is given.

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

// The loader's refusals; the message is the first payload, expected and actual the sizes of
// invalidSize.
class PocketTtsConstantsLoadError : public std::exception {
public:
    enum class Case { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };
    static PocketTtsConstantsLoadError fileNotFound(std::string message) { return {Case::fileNotFound, std::move(message), 0, 0}; }
    static PocketTtsConstantsLoadError invalidSize(std::string message, std::int64_t expected, std::int64_t actual) {
        return {Case::invalidSize, std::move(message), expected, actual};
    }
    static PocketTtsConstantsLoadError malformed(std::string message) { return {Case::malformed, std::move(message), 0, 0}; }
    static PocketTtsConstantsLoadError tokenizerLoadFailed(std::string message) { return {Case::tokenizerLoadFailed, std::move(message), 0, 0}; }

    Case errorCase() const { return case_; }
    const std::string& message() const { return message_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    PocketTtsConstantsLoadError(Case errorCase, std::string message, std::int64_t expected, std::int64_t actual)
        : case_(errorCase), message_(std::move(message)), expected_(expected), actual_(actual) {}
    Case case_;
    std::string message_;
    std::int64_t expected_;
    std::int64_t actual_;
};

namespace PocketTtsConstantsLoader {

struct SafetensorsTensor {
    std::string dtype;  // as written, not checked here
    std::vector<std::int64_t> shape;
    std::int64_t byteOffset = 0;  // absolute: 8 + header length + begin
    std::int64_t byteCount = 0;   // end - begin
    bool operator==(const SafetensorsTensor&) const = default;
};

// Every tensor entry of the header, "__metadata__" and non-object members skipped. Throws
// PocketTtsConstantsLoadError whose messages begin with fileLabel + ".safetensors: "; offsets
// that would lie before the data area or beyond the file are refused.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, std::string_view fileLabel);

}  // namespace PocketTtsConstantsLoader
}  // namespace sonavel
