/*
 * Holds phrase replacements in memory behind one reader-writer lock and finds them by linear scan.
 * Phrases are lower-cased before the lock is taken, both when stored and when looked up, so
 * matching ignores case. Changes take the lock exclusively, while lookups and counting share it.
 */
#include "textnorm/custom-rules/custom-rules.hpp"

#include "textnorm/lib/text.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace textnorm::custom_rules {
namespace {

struct Rule {
    std::string spoken;
    std::string written;
};

struct RuleList {
    std::shared_mutex lock;
    std::vector<Rule> rules;
};

// Built on first use; the language makes that initialization thread-safe.
RuleList& customRules() {
    static RuleList list;
    return list;
}

}  // namespace

void add_rule(std::string_view spoken, std::string_view written) {
    // Lower-casing calls out to ICU, so it happens before the lock is taken.
    std::string key = text::lower(spoken);
    RuleList& list = customRules();
    std::unique_lock guard(list.lock);
    // Overwriting in place keeps the rule's position and leaves each key in the list once.
    for (Rule& rule : list.rules) {
        if (rule.spoken == key) {
            rule.written = std::string(written);
            return;
        }
    }
    list.rules.push_back({std::move(key), std::string(written)});
}

bool remove_rule(std::string_view spoken) {
    std::string key = text::lower(spoken);
    RuleList& list = customRules();
    std::unique_lock guard(list.lock);
    return std::erase_if(list.rules, [&](const Rule& rule) { return rule.spoken == key; }) > 0;
}

void clear_rules() {
    RuleList& list = customRules();
    std::unique_lock guard(list.lock);
    list.rules.clear();
}

std::size_t rule_count() {
    RuleList& list = customRules();
    std::shared_lock guard(list.lock);
    return list.rules.size();
}

std::optional<std::string> parse(std::string_view input) {
    std::string lowered = text::lower(input);
    // The key is a view, so the lowered text stays in a local that outlives the scan.
    std::string_view key = text::trim(lowered);
    RuleList& list = customRules();
    std::shared_lock guard(list.lock);
    // The result is copied while the lock is still held, so a later change cannot touch it.
    for (const Rule& rule : list.rules)
        if (rule.spoken == key) return rule.written;
    return std::nullopt;
}

}  // namespace textnorm::custom_rules
