#include "platform/sentencepiece/sentencepiece-model.hpp"

#include <sentencepiece_processor.h>

#include "platform/unicode/unicode.hpp"

namespace platform {

std::optional<std::uint8_t> sentencePieceByteValue(std::string_view piece) {
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    int value = 0;
    for (const char c : piece.substr(3, 2)) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    return std::uint8_t(value);
}
namespace {

std::unique_ptr<sentencepiece::SentencePieceProcessor> loaded(std::string_view bytes) {
    auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
    const auto status = processor->LoadFromSerializedProto(bytes);
    if (!status.ok()) throw SentencePieceModelError(SentencePieceModelError::Case::invalidData, "SentencePiece model refused: " + status.ToString());
    return processor;
}

}  // namespace

SentencePieceModelContents readSentencePieceModel(std::string_view bytes) {
    SentencePieceModelContents contents;
    if (bytes.empty()) return contents;
    const auto owned = loaded(bytes);
    const auto& processor = *owned;
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
        SentencePiecePiece piece;
        piece.text = processor.IdToPiece(id);
        if (!isValidUtf8(piece.text)) {
            throw SentencePieceModelError(SentencePieceModelError::Case::invalidUtf8, "SentencePiece piece " + std::to_string(id) + " is not UTF-8");
        }
        piece.score = processor.GetScore(id);
        using Kind = SentencePiecePiece::Kind;
        piece.kind = processor.IsUnknown(id) ? Kind::unknown
                     : processor.IsControl(id) ? Kind::control
                     : processor.IsUnused(id)  ? Kind::unused
                     : processor.IsByte(id)    ? Kind::byte
                                               : Kind::normal;
        contents.byteFallback = contents.byteFallback || piece.kind == Kind::byte;
        contents.pieces.push_back(std::move(piece));
    }
    return contents;
}

struct SentencePieceLibraryEncoder::Processor {
    std::unique_ptr<sentencepiece::SentencePieceProcessor> library;
};

SentencePieceLibraryEncoder::SentencePieceLibraryEncoder(std::string_view model) : processor_(std::make_unique<Processor>(Processor{loaded(model)})) {}

SentencePieceLibraryEncoder::~SentencePieceLibraryEncoder() = default;

std::vector<int> SentencePieceLibraryEncoder::encode(std::string_view text) const { return processor_->library->EncodeAsIds(text); }

}  // namespace platform
