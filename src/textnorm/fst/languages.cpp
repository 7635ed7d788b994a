/*
 * Gives each language a normalize function that fetches its grammars by name and passes them to
 * the driver. The names are the language code plus a suffix, so "en" uses en_classify,
 * en_verbalize and en_postprocess. Every grammar has a slot that is filled at most once and then
 * shared by all threads, while a separate log records the order of loading.
 */
#include "textnorm/fst/languages.hpp"

#include "textnorm/fst/built-in-grammars.hpp"
#include "textnorm/fst/driver.hpp"
#include "textnorm/fst/transducer.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace textnorm::fst {
namespace {

// A once_flag can be neither copied nor moved, so slots are created in place inside the map and
// stay there.
struct Slot {
    std::once_flag once;
    Grammar grammar;
};

// Guards loadLog: two different grammars may finish loading at the same time, each under its own
// once_flag.
std::mutex loadLogLock;
std::vector<std::string> loadLog;

// The grammar of that name, loaded on first use; concurrent first users wait for the one load.
const Transducer& grammar(std::string_view name) {
    // The set of keys is complete before the first lookup and never changes, so find needs no
    // lock. The keys are views, so the names behind them must outlive the map.
    static std::map<std::string_view, Slot> slots = [] {
        std::map<std::string_view, Slot> all;
        for (const BuiltInGrammar& builtIn : builtInGrammars()) all[builtIn.name];
        return all;
    }();
    auto found = slots.find(name);
    if (found == slots.end()) {
        std::fprintf(stderr, "textnorm: no built-in grammar %.*s\n", static_cast<int>(name.size()), name.data());
        std::abort();
    }
    Slot& slot = found->second;
    // If the load throws, the flag stays unset: nothing is logged and the next caller tries again.
    std::call_once(slot.once, [&] {
        for (const BuiltInGrammar& builtIn : builtInGrammars())
            if (builtIn.name == name) slot.grammar = load_gz(builtIn.bytes, builtIn.size);
        std::lock_guard guard(loadLogLock);
        loadLog.emplace_back(name);
    });
    return *slot.grammar;
}

std::optional<std::string> run(std::string_view language, bool post, std::string_view separator, std::string_view text) {
    std::string prefix(language);
    // Loaded in this order before any text is read.
    const Transducer& classify = grammar(prefix + "_classify");
    const Transducer& verbalize = grammar(prefix + "_verbalize");
    // A null pointer tells the driver that the language has no post-processing.
    const Transducer* postProcess = post ? &grammar(prefix + "_postprocess") : nullptr;
    return driver::normalize(classify, verbalize, postProcess, text, separator);
}

}  // namespace

std::vector<std::string> loadedGrammars() {
    // The copy is made under the lock, so the caller can read it while other grammars load.
    std::lock_guard guard(loadLogLock);
    return loadLog;
}

namespace de { std::optional<std::string> normalize(std::string_view text) { return run("de", false, " ", text); } }
namespace en { std::optional<std::string> normalize(std::string_view text) { return run("en", true, " ", text); } }
namespace es { std::optional<std::string> normalize(std::string_view text) { return run("es", false, " ", text); } }
namespace fr { std::optional<std::string> normalize(std::string_view text) { return run("fr", false, " ", text); } }
namespace hi { std::optional<std::string> normalize(std::string_view text) { return run("hi", true, " ", text); } }
namespace ja { std::optional<std::string> normalize(std::string_view text) { return run("ja", false, "", text); } }
namespace zh { std::optional<std::string> normalize(std::string_view text) { return run("zh", false, "", text); } }

Normalize normalizerFor(std::string_view code) {
    if (code == "en") return en::normalize;
    if (code == "zh") return zh::normalize;
    if (code == "ja") return ja::normalize;
    if (code == "fr") return fr::normalize;
    if (code == "es") return es::normalize;
    if (code == "de") return de::normalize;
    if (code == "hi") return hi::normalize;
    return nullptr;
}

}  // namespace textnorm::fst
