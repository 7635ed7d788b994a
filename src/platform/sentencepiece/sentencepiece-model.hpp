#pragma once
// The pieces of a serialized SentencePiece model, read by Debian's libsentencepiece: each
// piece's text, score and kind in id order, and whether the model has byte pieces (its byte
// fallback). The library refuses what it cannot load (no unknown piece, a repeated piece, a
// damaged message). Kinds are read from the pieces' own type fields, since the library reports
// user-defined pieces as normal ones.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SentencePiecePiece {
    enum class Kind { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };
    std::string text;  // a space of the input is "▁" (U+2581)
    float score = 0;
    Kind kind = Kind::normal;
    bool operator==(const SentencePiecePiece&) const = default;
};

struct SentencePieceModelContents {
    std::vector<SentencePiecePiece> pieces;  // index = id
    bool byteFallback = false;
};

class SentencePieceModelError : public std::exception {
public:
    enum class Case { invalidData, invalidUtf8 };
    SentencePieceModelError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string description_;
};

// Empty bytes are a model without pieces. Throws SentencePieceModelError: invalidData for a
// model the library refuses, invalidUtf8 for a piece text that is not UTF-8.
SentencePieceModelContents readSentencePieceModel(std::string_view bytes);

// The byte a byte piece stands for: "<0x41>" is 65 (either case of hex digit); nullopt for
// any other text.
std::optional<std::uint8_t> sentencePieceByteValue(std::string_view piece);

// The library's own segmentation, for comparisons. Throws as readSentencePieceModel.
class SentencePieceLibraryEncoder {
public:
    explicit SentencePieceLibraryEncoder(std::string_view model);
    ~SentencePieceLibraryEncoder();
    std::vector<int> encode(std::string_view text) const;

private:
    struct Processor;
    std::unique_ptr<Processor> processor_;
};

}  // namespace platform
