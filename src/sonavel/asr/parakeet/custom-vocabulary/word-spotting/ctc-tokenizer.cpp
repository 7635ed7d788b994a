/*
 * Turns vocabulary terms into the token ids the CTC keyword search aligns, using the BPE model in
 * a folder's tokenizer.json. BpeTokenizer reads the file, ranks the merges by their order in it,
 * and encodes by lowercasing, normalising and splitting text, then joining neighbouring pieces
 * until no merge applies. CtcTokenizer wraps a shared BpeTokenizer, folds its load failures into
 * its own error type and offers encodings with and without a leading word boundary. Neither
 * changes after construction.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"

#include <climits>
#include <optional>

#include "platform/errors/domain-error.hpp"
#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/asr-constants.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;
using Kind = JsonValue::Kind;

std::string bpeDescription(BpeTokenizer::Error::Case errorCase, const std::string& payload) {
    switch (errorCase) {
        case BpeTokenizer::Error::Case::fileNotFound: return "tokenizer.json not found at " + payload;
        case BpeTokenizer::Error::Case::invalidJSON: return "Invalid JSON: " + payload;
        case BpeTokenizer::Error::Case::missingField: return "Missing required field: " + payload;
        case BpeTokenizer::Error::Case::unsupportedTokenizerType:
            return "Unsupported tokenizer type: " + payload + ". Only 'BPE' is supported.";
    }
    return {};
}

// Gives none for a value that is not an integer or does not fit an int: 3000000000 is refused
// because INT_MAX is 2147483647, where a bare cast would yield a different id.
std::optional<int> intValue(const JsonValue& value) {
    if (value.kind() != Kind::integer) return std::nullopt;
    std::int64_t id = value.asInt64();
    if (id < INT_MIN || id > INT_MAX) return std::nullopt;
    return static_cast<int>(id);
}

// The left and right piece of a merge text, or none when it has not exactly two parts.
std::optional<std::pair<std::string, std::string>> mergePair(std::string_view text) {
    // Leading spaces are skipped, so the left piece is never empty and text made only of spaces
    // gives none.
    std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t space = text.find(' ', start);
    if (space == std::string_view::npos) return std::nullopt;
    // Only the first space after the left piece splits. "a b c" gives "a" and "b c", while "a "
    // leaves nothing on the right and gives none.
    std::string_view second = text.substr(space + 1);
    if (second.empty()) return std::nullopt;
    return std::pair{std::string(text.substr(start, space - start)), std::string(second)};
}

// The lookup key for a pair. Without a separator, "a" + "bc" and "ab" + "c" would both give "abc"
// and share one rank.
std::string rankKey(const std::string& left, const std::string& right) {
    // Pieces may hold spaces (a merge's right piece may), so a NUL byte separates the two.
    std::string key = left;
    key.push_back('\0');
    key += right;
    return key;
}

}  // namespace

// The description is built from the members, as the parameter has been moved from by then. This
// relies on case_ and payload_ being declared before description_, since members are initialised
// in declaration order.
BpeTokenizer::Error::Error(Case errorCase, std::string payload)
    : case_(errorCase), payload_(std::move(payload)), description_(bpeDescription(case_, payload_)) {}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(std::move(vocab)), merges_(std::move(merges)), addedTokens_(std::move(addedTokens)) {
    // A merge's rank is its position in the list, and lower ranks are applied first. emplace keeps
    // an existing entry, so a pair listed twice has the rank of its first place.
    for (std::size_t i = 0; i < merges_.size(); ++i) ranks_.emplace(rankKey(merges_[i].first, merges_[i].second), i);
}

// Checks the structure from the root down and throws at the first required part that is absent or
// of the wrong kind. Errors from reading or parsing the file leave here unchanged;
// CtcTokenizer::load is what wraps them.
std::shared_ptr<const BpeTokenizer> BpeTokenizer::load(const std::filesystem::path& folder) {
    std::filesystem::path file = folder / "tokenizer.json";
    if (!std::filesystem::exists(file)) throw Error(Error::Case::fileNotFound, file.string());
    JsonValue root = JsonValue::parse(platform::readFileContents(file));
    if (root.kind() != Kind::object) throw Error(Error::Case::invalidJSON, "Root is not a dictionary");
    const JsonValue* model = root.find("model");
    if (model == nullptr || model->kind() != Kind::object) throw Error(Error::Case::missingField, "model");
    const JsonValue* type = model->find("type");
    if (type == nullptr || type->kind() != Kind::string) throw Error(Error::Case::missingField, "model.type");
    if (type->asString() != "BPE") throw Error(Error::Case::unsupportedTokenizerType, type->asString());

    const JsonValue* vocabValue = model->find("vocab");
    if (vocabValue == nullptr || vocabValue->kind() != Kind::object) throw Error(Error::Case::missingField, "model.vocab");
    std::unordered_map<std::string, int> vocab;
    for (const auto& [piece, idValue] : vocabValue->asObject()) {
        auto id = intValue(idValue);
        // One unusable id fails the whole load, unlike in added_tokens below, where only the entry
        // concerned is skipped.
        if (!id) throw Error(Error::Case::missingField, "model.vocab");
        vocab[piece] = *id;
    }

    const JsonValue* mergesValue = model->find("merges");
    if (mergesValue == nullptr || mergesValue->kind() != Kind::array) throw Error(Error::Case::missingField, "model.merges");
    // Every merge must be a string, so a list that writes its pairs as arrays is refused. A string
    // that does not split into two pieces is merely left out below, and the remaining merges keep
    // their relative order.
    for (const JsonValue& merge : mergesValue->asArray())
        if (merge.kind() != Kind::string) throw Error(Error::Case::missingField, "model.merges");
    std::vector<std::pair<std::string, std::string>> merges;
    for (const JsonValue& merge : mergesValue->asArray())
        if (auto pair = mergePair(merge.asString())) merges.push_back(std::move(*pair));

    std::unordered_map<std::string, int> addedTokens;
    const JsonValue* added = root.find("added_tokens");
    // The list is optional. If it is absent, not an array, or has even one entry that is not an
    // object, it is ignored as a whole and no added token is known.
    bool arrayOfObjects = added != nullptr && added->kind() == Kind::array;
    if (arrayOfObjects)
        for (const JsonValue& entry : added->asArray()) arrayOfObjects = arrayOfObjects && entry.kind() == Kind::object;
    if (arrayOfObjects) {
        for (const JsonValue& entry : added->asArray()) {
            const JsonValue* content = entry.find("content");
            const JsonValue* idValue = entry.find("id");
            if (content == nullptr || content->kind() != Kind::string || idValue == nullptr) continue;
            // When two entries have the same content, the later id replaces the earlier.
            if (auto id = intValue(*idValue)) addedTokens[content->asString()] = *id;
        }
    }
    return std::make_shared<const BpeTokenizer>(std::move(vocab), std::move(merges), std::move(addedTokens));
}

// Added tokens win over the vocabulary, for the symbol itself and again for the unknown token that
// stands in for it. With no unknown token in either table the id is 0, so encode gets exactly one
// id for each symbol and never fails on strange text.
int BpeTokenizer::idOf(const std::string& symbol) const {
    if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    const std::string unknown(ASRConstants::sentencePieceUnknownToken);
    if (auto it = addedTokens_.find(unknown); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(unknown); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool, bool prependWordBoundary) const {
    // Runs before the spaces are marked because NFKC turns characters such as the no-break space
    // into a plain space, which then becomes a word boundary too.
    std::string normalized = platform::normalizedNfkc(platform::lowercased(text));
    std::string marked;
    // With this prefix, empty text still encodes to the boundary mark alone; without it, empty
    // text gives no ids.
    if (prependWordBoundary) marked += ASRConstants::sentencePieceWordBoundary;
    // Going byte by byte is sound for UTF-8, where the space byte never occurs inside a longer
    // character.
    for (char c : normalized) {
        if (c == ' ') marked += ASRConstants::sentencePieceWordBoundary;
        else marked.push_back(c);
    }
    std::vector<std::string> symbols;
    // Merging starts from grapheme clusters, so a letter with combining marks is one symbol from
    // the beginning and is not split further.
    for (std::string_view cluster : platform::graphemeClusters(marked)) symbols.emplace_back(cluster);

    // Each round applies the best-ranked merge present. With merges "a b" at rank 0 and "ab c" at
    // rank 1, the symbols a, b, c become ab, c and then abc. A round shortens the list by at least
    // one symbol, so the loop ends.
    while (symbols.size() >= 2) {
        std::size_t bestRank = SIZE_MAX;
        std::size_t bestAt = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = ranks_.find(rankKey(symbols[i], symbols[i + 1]));
            // The strict comparison keeps the leftmost place among equal ranks.
            if (it != ranks_.end() && it->second < bestRank) {
                bestRank = it->second;
                bestAt = i;
            }
        }
        if (bestRank == SIZE_MAX) break;
        const std::string left = symbols[bestAt], right = symbols[bestAt + 1];
        std::vector<std::string> merged;
        merged.reserve(symbols.size());
        for (std::size_t i = 0; i < symbols.size(); ++i) {
            // Joins every occurrence of the pair in one pass from left to right. Occurrences
            // cannot overlap, as the extra step skips the right piece: with the pair a, a, the
            // symbols a, a, a become aa, a.
            if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
                merged.push_back(left + right);
                ++i;
            } else {
                merged.push_back(std::move(symbols[i]));
            }
        }
        symbols = std::move(merged);
    }

    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const std::string& symbol : symbols) ids.push_back(idOf(symbol));
    return ids;
}

CtcTokenizer::Error::Error(Case errorCase, std::string description, std::exception_ptr underlying)
    : case_(errorCase), description_(std::move(description)), underlying_(std::move(underlying)) {}

CtcTokenizer::Error CtcTokenizer::Error::tokenizerNotFound(const std::filesystem::path& folder) {
    return Error(Case::tokenizerNotFound, "tokenizer.json not found at " + folder.string());
}

CtcTokenizer::Error CtcTokenizer::Error::missingFile(std::string name, const std::filesystem::path& folder) {
    return Error(Case::missingFile, "Missing required file '" + name + "' in " + folder.string());
}

// Keeps the original exception beside its text, so a caller can still rethrow it and tell the
// cases apart.
CtcTokenizer::Error CtcTokenizer::Error::initializationFailed(std::exception_ptr underlying) {
    return Error(Case::initializationFailed,
                 "Failed to initialize HuggingFace tokenizer: " + platform::errorDescription(underlying), underlying);
}

CtcTokenizer::Error CtcTokenizer::Error::applicationSupportNotFound() {
    return Error(Case::applicationSupportNotFound, "Application Support directory not found");
}

CtcTokenizer::CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

std::shared_ptr<const CtcTokenizer> CtcTokenizer::load(const std::filesystem::path& folder) {
    // Tested ahead of the load so that an absent file has its own error case. Should the file
    // vanish between this test and the read, the failure arrives as initializationFailed.
    if (!std::filesystem::exists(folder / "tokenizer.json")) throw Error::tokenizerNotFound(folder);
    try {
        return std::make_shared<const CtcTokenizer>(BpeTokenizer::load(folder));
    } catch (...) {
        throw Error::initializationFailed(std::current_exception());
    }
}

// Always reads the 110M variant's default folder; the tokenizer of the 0.6B variant has to be
// loaded by giving its folder.
std::shared_ptr<const CtcTokenizer> CtcTokenizer::load() { return load(getCtcModelDirectory()); }

std::filesystem::path CtcTokenizer::getCtcModelDirectory() {
    // The folder layer always finds a data folder (it falls back to the home folder).
    return MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
}

std::vector<int> CtcTokenizer::encode(std::string_view text) const { return bpeTokenizer_->encode(text, true, true); }

std::vector<int> CtcTokenizer::encodeWithoutBoundary(std::string_view text) const {
    return bpeTokenizer_->encode(text, true, false);
}

// The encoding with the boundary comes first. The two can be equal, for example when each ends as
// a single symbol that falls back to the unknown id, and then one list is returned so that the
// same tokens are not searched twice.
std::vector<std::vector<int>> CtcTokenizer::encodeVariants(std::string_view text) const {
    std::vector<int> with = encode(text);
    std::vector<int> without = encodeWithoutBoundary(text);
    if (with == without) return {with};
    return {with, without};
}

}  // namespace sonavel
