/*
 * Puts the C++ normalisers behind a plain C interface. Each text argument goes through argument(),
 * which refuses null and ill-formed UTF-8, and each text result leaves through copied() as a block
 * the caller owns. Most text functions share textResult for this path; textnorm_tn_fst follows it
 * by hand because it takes two arguments and answers a missing engine with NULL. Other exceptions
 * caught at this boundary end the process with a message.
 */
#include "textnorm/textnorm.h"

#include "platform/unicode/unicode.hpp"
#include "textnorm/custom-rules/custom-rules.hpp"
#include "textnorm/fst/languages.hpp"
#include "textnorm/fst/transducer.hpp"
#include "textnorm/lib/spoken-to-written.hpp"
#include "textnorm/lib/written-to-spoken.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace {

// What cannot become a NULL result (memory exhausted, Unicode services missing) stops the
// process, as a failed allocation would.
[[noreturn]] void stop(const char* what) {
    std::fprintf(stderr, "textnorm: %s\n", what);
    std::abort();
}

// Call this only from inside a catch block: the bare throw raises the current exception again to
// reach its message, and with none active it would terminate at once.
[[noreturn]] void stopOnCurrentException() {
    try {
        throw;
    } catch (const std::exception& error) {
        stop(error.what());
    } catch (...) {
        stop("unknown failure");
    }
}

std::optional<std::string_view> argument(const char* text) {
    // Tested first because building a string_view from a null pointer is undefined. An empty
    // string passes and gives an empty view, not none.
    if (text == nullptr) return std::nullopt;
    std::string_view view(text);
    if (!platform::isValidUtf8(view)) return std::nullopt;
    return view;
}

char* copied(const std::string& text) {
    // A NUL inside would cut the text short for the caller.
    if (text.find('\0') != std::string::npos) return nullptr;
    // Allocated with malloc because textnorm_free_string releases it with free. The extra byte
    // holds the terminator, so "abc" takes 4 bytes.
    auto* block = static_cast<char*>(std::malloc(text.size() + 1));
    // NULL already tells the caller that there is no result, so running out of memory is not
    // reported that way.
    if (block == nullptr) stop("out of memory");
    std::memcpy(block, text.c_str(), text.size() + 1);
    return block;
}

// Runs one operation on a checked argument; nothing thrown crosses into C.
template <typename Operation>
char* textResult(const char* text, Operation operation) {
    try {
        std::optional<std::string_view> checked = argument(text);
        if (!checked) return nullptr;
        // The operation's result is a temporary that lives until copied has made its own block.
        return copied(operation(*checked));
    } catch (...) {
        stopOnCurrentException();
    }
}

}  // namespace

extern "C" {

char* textnorm_normalize(const char* text) {
    return textResult(text, [](std::string_view t) { return textnorm::normalize_inner(t, false); });
}

char* textnorm_normalize_sentence(const char* text) {
    // The empty braces take the defaults of SentenceOptions: a span limit of 16, no aviation
    // reading, and "second" allowed as an ordinal.
    return textResult(text, [](std::string_view t) { return textnorm::normalize_sentence_inner(t, {}); });
}

char* textnorm_normalize_sentence_with_options(const char* text, int32_t aviation, uint32_t max_span_tokens,
                                               int32_t lone_second_not_ordinal) {
    // Zero has to become 16 here, because normalize_sentence_inner would take a limit of 0 as 1.
    // Any nonzero flag, negative ones included, counts as true.
    textnorm::SentenceOptions options{
        .max_span = max_span_tokens == 0 ? 16u : max_span_tokens,
        .aviation = aviation != 0,
        .second_as_unit = lone_second_not_ordinal != 0,
    };
    return textResult(text, [&](std::string_view t) { return textnorm::normalize_sentence_inner(t, options); });
}

char* textnorm_tn_normalize(const char* text) { return textResult(text, textnorm::tn_normalize); }

char* textnorm_tn_normalize_sentence(const char* text) {
    return textResult(text, [](std::string_view t) { return textnorm::tn_normalize_sentence_with_max_span(t, 16); });
}

char* textnorm_tn_fst(const char* text, const char* lang) {
    try {
        std::optional<std::string_view> checkedText = argument(text);
        std::optional<std::string_view> code = argument(lang);
        if (!checkedText || !code) return nullptr;
        textnorm::fst::Normalize normalize = textnorm::fst::normalizerFor(*code);
        // A null function pointer means there is no normaliser for this code, and calling it would
        // crash.
        if (normalize == nullptr) return nullptr;
        std::optional<std::string> spoken = normalize(*checkedText);
        return spoken ? copied(*spoken) : nullptr;
    } catch (const textnorm::fst::EngineUnavailable& error) {
        // A program copied without its module, or upgraded under it, still runs: it speaks
        // the text as written. Said once, not at every sentence.
        static std::once_flag said;
        // The flag is shared by all threads and languages, so one process prints this line at most
        // once, with the message of the first failure.
        std::call_once(said, [&] { std::fprintf(stderr, "textnorm: %s; text is left as written\n", error.what()); });
        return nullptr;
    } catch (...) {
        stopOnCurrentException();
    }
}

void textnorm_add_rule(const char* spoken, const char* written) {
    try {
        std::optional<std::string_view> key = argument(spoken);
        std::optional<std::string_view> value = argument(written);
        // Both texts must be valid; if either is not, the rules stay as they are and the caller is
        // not told.
        if (key && value) textnorm::custom_rules::add_rule(*key, *value);
    } catch (...) {
        stopOnCurrentException();
    }
}

bool textnorm_remove_rule(const char* spoken) {
    try {
        std::optional<std::string_view> key = argument(spoken);
        // An invalid key gives false without touching the rules, as the right side runs only when
        // there is a key.
        return key && textnorm::custom_rules::remove_rule(*key);
    } catch (...) {
        stopOnCurrentException();
    }
}

void textnorm_clear_rules(void) { textnorm::custom_rules::clear_rules(); }

size_t textnorm_rule_count(void) { return textnorm::custom_rules::rule_count(); }

void textnorm_free_string(char* text) { std::free(text); }

const char* textnorm_version(void) { return "0.3.0"; }

}  // extern "C"
