#pragma once
// Scratch kept per depth of scopes nested in each other on one thread, for the next frame: a
// frame allocates none once it reaches no deeper than frames before it. What a depth holds
// stays where it is while deeper ones are made.

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::ui::detail {

// The value of its depth, cleared; the scopes of one type end in the order opposite to the
// one they began in.
template <class T>
class DepthPooled {
public:
    DepthPooled() {
        auto& pool = values();
        if (depth() == pool.size()) pool.emplace_back(std::make_unique<T>());
        value_ = pool[depth()++].get();
        value_->clear();
    }
    ~DepthPooled() { --depth(); }
    DepthPooled(const DepthPooled&) = delete;
    DepthPooled& operator=(const DepthPooled&) = delete;
    T& operator*() const { return *value_; }
    T* get() const { return value_; }

private:
    static std::vector<std::unique_ptr<T>>& values() {
        thread_local std::vector<std::unique_ptr<T>> pool;
        return pool;
    }
    static std::size_t& depth() {
        thread_local std::size_t level = 0;
        return level;
    }
    T* value_;
};

}  // namespace platform::ui::detail
