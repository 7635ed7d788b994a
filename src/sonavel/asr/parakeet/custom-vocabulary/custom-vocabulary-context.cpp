/*
 * Reads a user's vocabulary from either file format and turns it into terms ready for matching.
 * Every term text read from a file goes through the same cleaning, and one left empty is dropped;
 * each surviving term is then built through the constructor, which derives its lower-cased text
 * and bounds its threshold. The JSON path decodes its terms first and logs what looked unusual,
 * while the line path stays silent. Loading with models builds on both: it takes the finished
 * vocabulary and replaces the token ids by those of the tokenizer beside the models.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"

#include <cerrno>
#include <cmath>
#include <algorithm>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-tokenizer.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

// NaN is tested first because it fails each comparison and would pass through min and max
// unchanged. Otherwise 1.3 becomes 1 and -0.2 becomes 0, while an absent value stays absent.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value)) return 0.0f;
    return std::min(std::max(*value, 0.0f), 1.0f);
}

// Covers line feed, vertical tab, form feed, carriage return, next line and the Unicode line and
// paragraph separators. CR LF counts as two breaks; the line parser ignores the empty piece
// between them.
bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isControlOrFormat(char32_t c) {
    auto category = platform::generalCategory(c);
    return category == platform::GeneralCategory::control || category == platform::GeneralCategory::format;
}

// Digits are not in this set, so a term such as "route 66" draws both the number warning and the
// unusual-character warning.
bool isAllowedTermCharacter(char32_t c) {
    return platform::isLetter(c) || platform::isMark(c) || platform::isSpaceSeparatorOrTab(c) || c == U'-' ||
           c == U'\'';
}

std::vector<int> intList(const JsonValue& value) {
    std::vector<int> ids;
    for (const JsonValue& element : value.asArray()) {
        std::int64_t id = element.asInt64();
        // The check comes before the narrowing cast, which would otherwise turn an id beyond 32
        // bits into a different, valid-looking one.
        if (id < INT32_MIN || id > INT32_MAX) throw platform::JsonError("token id out of range");
        ids.push_back(static_cast<int>(id));
    }
    return ids;
}

JsonValue intArray(const std::vector<int>& ids) {
    JsonValue::Array values;
    for (int id : ids) values.push_back(JsonValue::integer(id));
    return JsonValue::array(std::move(values));
}

// Cleaned aliases that are not empty; absent when none remain.
std::optional<std::vector<std::string>> cleanedAliases(const std::vector<std::string>& aliases) {
    std::vector<std::string> kept;
    // An alias made only of control characters cleans to nothing and is dropped. The warnings of
    // the cleaning are not reported for aliases.
    for (const std::string& alias : aliases) {
        std::string cleaned = sanitizeVocabularyTerm(alias).sanitized;
        if (!cleaned.empty()) kept.push_back(std::move(cleaned));
    }
    if (kept.empty()) return std::nullopt;
    return kept;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

// textLowercased is built from this->text, since the parameter of the same name has already been
// moved from. That needs text to stay declared before textLowercased in the struct: members are
// initialised in declaration order, whatever the order written here.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(platform::lowercased(this->text)) {}

JsonValue CustomVocabularyTerm::toJson() const {
    JsonValue::Object members;
    members.emplace_back("text", JsonValue::string(text));
    if (weight) members.emplace_back("weight", JsonValue::number(*weight));
    if (aliases) {
        JsonValue::Array values;
        for (const std::string& alias : *aliases) values.push_back(JsonValue::string(alias));
        members.emplace_back("aliases", JsonValue::array(std::move(values)));
    }
    if (tokenIds) members.emplace_back("tokenIds", intArray(*tokenIds));
    if (ctcTokenIds) members.emplace_back("ctcTokenIds", intArray(*ctcTokenIds));
    if (minSimilarity) members.emplace_back("minSimilarity", JsonValue::number(*minSimilarity));
    return JsonValue::object(std::move(members));
}

// Ends in the constructor, so an out-of-range minSimilarity is clamped rather than rejected and
// the lower-cased text is derived anew. The text is taken as it stands; cleaning happens in load.
CustomVocabularyTerm CustomVocabularyTerm::fromJson(const JsonValue& json) {
    std::string text = json.at("text").asString();
    std::optional<float> weight;
    if (const JsonValue* value = json.findPresent("weight")) weight = value->asFloat();
    std::optional<std::vector<std::string>> aliases;
    if (const JsonValue* value = json.findPresent("aliases")) {
        // A present but empty array gives a present, empty list here; load turns it into an absent
        // one.
        aliases.emplace();
        for (const JsonValue& alias : value->asArray()) aliases->push_back(alias.asString());
    }
    std::optional<std::vector<int>> tokenIds, ctcTokenIds;
    if (const JsonValue* value = json.findPresent("tokenIds")) tokenIds = intList(*value);
    if (const JsonValue* value = json.findPresent("ctcTokenIds")) ctcTokenIds = intList(*value);
    std::optional<float> minSimilarity;
    if (const JsonValue* value = json.findPresent("minSimilarity")) minSimilarity = value->asFloat();
    return CustomVocabularyTerm(std::move(text), weight, std::move(aliases), std::move(tokenIds),
                                std::move(ctcTokenIds), minSimilarity);
}

// Tests the text as scalars and returns UTF-8. The text changes only when it holds a control or
// format character; otherwise it comes back as given, outer spaces included. Empty input gives an
// empty result without warnings.
SanitizedVocabularyTerm sanitizeVocabularyTerm(std::string_view text) {
    SanitizedVocabularyTerm result;
    std::u32string scalars = platform::toScalars(text);
    std::string cleaned(text);
    if (std::any_of(scalars.begin(), scalars.end(), isControlOrFormat)) {
        result.warnings.emplace_back("contains control characters");
        // Control and format characters (bidirectional marks among them) go as well as
        // white space: they are invisible in the term and never meant as part of it.
        std::u32string kept;
        // A tab between "ab" and "cd" is itself a control character, so the parts run together as
        // "abcd". The plain space is the one white space kept.
        for (char32_t c : scalars) {
            bool whiteSpace = isLineBreak(c) || platform::isWhiteSpace(c);
            if (c == U' ' || (!whiteSpace && !isControlOrFormat(c))) kept.push_back(c);
        }
        scalars = kept;
        cleaned = platform::fromScalars(kept);
    }
    if (platform::foldingDiacritics(cleaned) != cleaned)
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    if (std::any_of(scalars.begin(), scalars.end(),
                    [](char32_t c) { return platform::generalCategory(c) == platform::GeneralCategory::decimalNumber; }))
        result.warnings.emplace_back("contains numbers");
    if (!std::all_of(scalars.begin(), scalars.end(), isAllowedTermCharacter))
        result.warnings.emplace_back("contains unusual characters");
    result.sanitized = std::move(cleaned);
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    AppLogger logger("CustomVocabulary");
    JsonValue root = JsonValue::parse(platform::readFileContents(file));
    std::vector<CustomVocabularyTerm> decoded;
    // All terms are decoded before the settings are read, so one malformed term fails the whole
    // file and no partial vocabulary comes back.
    for (const JsonValue& term : root.at("terms").asArray()) decoded.push_back(CustomVocabularyTerm::fromJson(term));

    CustomVocabularyContext context;
    if (const JsonValue* value = root.findPresent("alpha")) context.alpha = value->asFloat();
    if (const JsonValue* value = root.findPresent("minCtcScore")) context.minCtcScore = value->asFloat();
    if (const JsonValue* value = root.findPresent("minSimilarity")) context.minSimilarity = value->asFloat();
    if (const JsonValue* value = root.findPresent("minCombinedConfidence"))
        context.minCombinedConfidence = value->asFloat();
    if (const JsonValue* value = root.findPresent("minTermLength")) {
        std::int64_t length = value->asInt64();
        if (length < INT32_MIN || length > INT32_MAX) throw platform::JsonError("minTermLength out of range");
        context.minTermLength = static_cast<int>(length);
    }

    for (CustomVocabularyTerm& term : decoded) {
        SanitizedVocabularyTerm clean = sanitizeVocabularyTerm(term.text);
        if (!clean.warnings.empty())
            logger.warning(fmt::format("Term '{}': {}", term.text, joined(clean.warnings, ", ")));
        if (clean.sanitized.empty()) {
            logger.warning(fmt::format("Term '{}' is empty after sanitization, skipping", term.text));
            continue;
        }
        auto aliases = term.aliases ? cleanedAliases(*term.aliases) : std::nullopt;
        // The term is built again instead of edited in place, because textLowercased must follow
        // the cleaned text and is derived only in the constructor.
        context.terms.emplace_back(std::move(clean.sanitized), term.weight, std::move(aliases), std::move(term.tokenIds),
                                   std::move(term.ctcTokenIds), term.minSimilarity);
    }
    return context;
}

// Accepts lines such as "marmalade: marmelade, mar malade": the part before the first colon is the
// term, the rest its comma-separated other spellings. A line without a colon is a term alone.
// Blank lines, lines starting with # and lines whose term cleans to nothing are passed over.
CustomVocabularyContext CustomVocabularyContext::parseSimpleFormat(std::string_view text) {
    CustomVocabularyContext context;
    std::u32string scalars = platform::toScalars(text);
    std::size_t lineStart = 0;
    // Handles the scalars from lineStart up to end; the loop below must move lineStart past the
    // break after each call.
    auto takeLine = [&](std::size_t end) {
        if (end == lineStart) return;
        std::string line = platform::trimmingWhitespaceAndNewlines(
            platform::fromScalars(std::u32string_view(scalars).substr(lineStart, end - lineStart)));
        if (line.empty() || line.front() == '#') return;
        // Searching bytes works in UTF-8, where an ASCII byte such as the colon never occurs
        // inside a longer character.
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            std::string cleaned = sanitizeVocabularyTerm(line).sanitized;
            if (!cleaned.empty()) context.terms.emplace_back(std::move(cleaned), 10.0f);
            return;
        }
        std::string canonical =
            sanitizeVocabularyTerm(platform::trimmingSpacesAndTabs(std::string_view(line).substr(0, colon))).sanitized;
        if (canonical.empty()) return;
        std::vector<std::string> aliases;
        std::string_view rest = std::string_view(line).substr(colon + 1);
        std::size_t pieceStart = 0;
        // After the last piece pieceStart becomes size + 1, which ends the loop; a start equal to
        // size is still valid for substr and gives an empty piece. Blank pieces are dropped: "a,
        // ,b" gives "a" and "b".
        while (pieceStart <= rest.size()) {
            std::size_t comma = rest.find(',', pieceStart);
            if (comma == std::string_view::npos) comma = rest.size();
            std::string piece = platform::trimmingSpacesAndTabs(rest.substr(pieceStart, comma - pieceStart));
            if (!piece.empty()) aliases.push_back(std::move(piece));
            pieceStart = comma + 1;
        }
        context.terms.emplace_back(std::move(canonical), 10.0f, cleanedAliases(aliases));
    };
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        if (isLineBreak(scalars[i])) {
            takeLine(i);
            lineStart = i + 1;
        }
    }
    // The last line may lack a break, so it is taken here; takeLine ignores it when the text ended
    // in one.
    takeLine(scalars.size());
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    std::string text = platform::readFileContents(file);
    if (!platform::isValidUtf8(text)) throw platform::FileReadError(file, EILSEQ, "the text is not valid UTF-8");
    return parseSimpleFormat(text);
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    std::string bytes = platform::readFileContents(file);
    // An empty or blank file has no such byte and goes to the line format, which gives a
    // vocabulary without terms. The chosen loader reads the file again.
    std::size_t first = bytes.find_first_not_of(" \t\n\r");
    if (first != std::string::npos && bytes[first] == '{') return load(file);
    return loadFromSimpleFormat(file);
}

CustomVocabularyWithModels CustomVocabularyContext::loadWithCtcTokens(const std::filesystem::path& path,
                                                                     CtcModelVariant ctcVariant,
                                                                     const TransferContext& transfer) {
    // Models and tokenizer use one folder, so the ids put into the terms belong to the same
    // variant as the models returned.
    const std::filesystem::path folder = CtcModels::defaultCacheDirectory(ctcVariant);
    CtcModels models = CtcModels::load(folder, ctcVariant, {}, transfer);
    CustomVocabularyContext loaded = loadVocabularyFile(path);
    auto tokenizer = CtcTokenizer::load(folder);
    // The copy keeps the thresholds; only the terms are rebuilt, and ctcTokenIds read from the
    // file give way to the fresh encoding.
    CustomVocabularyContext context = loaded;
    context.terms.clear();
    for (const CustomVocabularyTerm& term : loaded.terms) {
        std::vector<int> ids = tokenizer->encode(term.text);
        if (ids.empty()) continue;
        context.terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids), term.minSimilarity);
    }
    return {std::move(context), std::move(models)};
}

}  // namespace sonavel
