#pragma once
// Written-to-spoken normalisation with the built-in grammars of seven languages. Each
// language loads its grammars (classification, verbalisation, post-processing for en and hi)
// once, on its first call; any thread may call at any time. A call throws EngineUnavailable
// (transducer.hpp) when the grammar engine cannot be opened, and loads nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::fst {

// A language's entry point by its code: "en", "zh", "ja", "fr", "es", "de" or "hi"
// (case-sensitive); none for any other code.
using Normalize = std::optional<std::string> (*)(std::string_view text);
Normalize normalizerFor(std::string_view code);

// The grammars loaded so far, in the order they were loaded ("ja_classify", ...): each name
// appears once however many threads asked for it.
std::vector<std::string> loadedGrammars();

namespace de { std::optional<std::string> normalize(std::string_view text); }
namespace en { std::optional<std::string> normalize(std::string_view text); }
namespace es { std::optional<std::string> normalize(std::string_view text); }
namespace fr { std::optional<std::string> normalize(std::string_view text); }
namespace hi { std::optional<std::string> normalize(std::string_view text); }
namespace ja { std::optional<std::string> normalize(std::string_view text); }
namespace zh { std::optional<std::string> normalize(std::string_view text); }

}  // namespace textnorm::fst
