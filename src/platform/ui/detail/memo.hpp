#pragma once
// Measured results kept per thread: a list lays out the same titles, chips and words in
// every row and at every proposal, and shaping is what costs. Emptied when full.

#include <cstddef>
#include <functional>
#include <unordered_map>

namespace platform::ui::detail {

template <class Key, class Value, class Hash = std::hash<Key>, std::size_t limit = 8192>
class Memo {
public:
    template <class Make>
    const Value& get(const Key& key, Make make) {
        if (auto found = entries_.find(key); found != entries_.end()) return found->second;
        if (entries_.size() >= limit) entries_.clear();
        return entries_.emplace(key, make()).first->second;
    }

private:
    std::unordered_map<Key, Value, Hash> entries_;
};

}  // namespace platform::ui::detail
