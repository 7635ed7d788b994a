/*
 * Reads a serialized SentencePiece model twice: the library loads it and gives texts and scores,
 * then a small protobuf reader walks the same bytes for the type of each piece.
 * readSentencePieceModel joins both by id, so the two must agree on the number of pieces. The
 * encoder keeps a loaded library processor of its own and hands text to it.
 */
#include "platform/sentencepiece/sentencepiece-model.hpp"

#include <sentencepiece_processor.h>

#include "platform/unicode/unicode.hpp"

namespace platform {

// The fixed length of 6 leaves exactly two digits, so the value cannot pass 255. For "<0x41>" it
// goes 4, then 4 * 16 + 1 = 65.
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

// The type field of every piece message in a model message, in order (1, normal, where it is
// absent or names no type): the library tells user-defined pieces from normal ones to none of
// its callers.
std::vector<std::uint64_t> pieceTypes(std::string_view bytes) {
    const auto refused = [] { return SentencePieceModelError(SentencePieceModelError::Case::invalidData, "SentencePiece model refused: damaged message"); };
    // Reads a protobuf varint and moves at behind it: seven bits a byte, lowest first, the high
    // bit meaning that more follow. Bytes 0xAC 0x02 give 44 + (2 << 7) = 300. Running into end, or
    // a tenth byte that still asks for more, is refused.
    const auto varint = [&](std::size_t& at, std::size_t end) {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at >= end) throw refused();
            const auto byte = static_cast<unsigned char>(bytes[at++]);
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if ((byte & 0x80) == 0) return value;
        }
        throw refused();
    };
    // Past the payload of a field of this wire type.
    const auto skip = [&](std::size_t& at, std::size_t end, std::uint64_t wireType) {
        std::uint64_t length = 0;
        if (wireType == 0) {
            varint(at, end);
            return;
        }
        if (wireType == 1) length = 8;
        else if (wireType == 5) length = 4;
        else if (wireType == 2) length = varint(at, end);
        else throw refused();
        // Compared with the bytes left, since at + length could wrap around for a huge length; at
        // never passes end, so the subtraction cannot.
        if (length > end - at) throw refused();
        at += static_cast<std::size_t>(length);
    };
    std::vector<std::uint64_t> types;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint64_t key = varint(at, bytes.size());
        // A key is the field number times 8 plus the wire type, so 10 is field 1 with a length:
        // one piece message. Other top-level fields are skipped.
        if (key != (1 << 3 | 2)) {
            skip(at, bytes.size(), key & 7);
            continue;
        }
        const std::uint64_t length = varint(at, bytes.size());
        if (length > bytes.size() - at) throw refused();
        const std::size_t end = at + static_cast<std::size_t>(length);
        std::uint64_t type = 1;
        while (at < end) {
            const std::uint64_t field = varint(at, end);
            if (field == (3 << 3 | 0)) {
                type = varint(at, end);
            } else {
                skip(at, end, field & 7);
            }
        }
        // Limited to 1 to 6, the values of SentencePiecePiece::Kind, so the later cast gives a
        // named kind. Pushing once per message keeps index equal to id.
        types.push_back(type >= 1 && type <= 6 ? type : 1);
    }
    return types;
}

}  // namespace

SentencePieceModelContents readSentencePieceModel(std::string_view bytes) {
    SentencePieceModelContents contents;
    if (bytes.empty()) return contents;
    const auto owned = loaded(bytes);
    const auto& processor = *owned;
    const auto types = pieceTypes(bytes);
    // Checked before the loop, which indexes types by the library's ids; a different count would
    // give pieces the wrong kind or read past the end.
    if (types.size() != static_cast<std::size_t>(processor.GetPieceSize())) {
        throw SentencePieceModelError(SentencePieceModelError::Case::invalidData, "SentencePiece model refused: damaged message");
    }
    for (int id = 0; id < processor.GetPieceSize(); ++id) {
        SentencePiecePiece piece;
        piece.text = processor.IdToPiece(id);
        if (!isValidUtf8(piece.text)) {
            throw SentencePieceModelError(SentencePieceModelError::Case::invalidUtf8, "SentencePiece piece " + std::to_string(id) + " is not UTF-8");
        }
        piece.score = processor.GetScore(id);
        piece.kind = static_cast<SentencePiecePiece::Kind>(types[static_cast<std::size_t>(id)]);
        // One byte piece anywhere is enough to set the flag for the whole model.
        contents.byteFallback = contents.byteFallback || piece.kind == SentencePiecePiece::Kind::byte;
        contents.pieces.push_back(std::move(piece));
    }
    return contents;
}

struct SentencePieceLibraryEncoder::Processor {
    std::unique_ptr<sentencepiece::SentencePieceProcessor> library;
};

SentencePieceLibraryEncoder::SentencePieceLibraryEncoder(std::string_view model) : processor_(std::make_unique<Processor>(Processor{loaded(model)})) {}

// Defined here because unique_ptr needs the complete Processor to delete it, and the header only
// declares that type.
SentencePieceLibraryEncoder::~SentencePieceLibraryEncoder() = default;

std::vector<int> SentencePieceLibraryEncoder::encode(std::string_view text) const { return processor_->library->EncodeAsIds(text); }

}  // namespace platform
