#pragma once
// Environment values: named, typed values that flow from a view down to everything it
// contains (a font, a colour, a render flag) unless a view below writes its own.

#include <map>
#include <memory>
#include <string>

namespace platform::ui {

// Light or dark appearance: the desktop's, unless a window (or a render) poses one
// (StandardEnvironment::colorScheme).
enum class ColorScheme { light, dark };

// A key declared once, as a static object, with its default value. T is copyable and
// equality comparable, so that a view whose environment did not change is not redone.
template <class T>
struct EnvironmentKey {
    std::string name;
    T defaultValue;
};

class EnvironmentValues {
public:
    template <class T>
    const T& get(const EnvironmentKey<T>& key) const {
        auto found = values_.find(&key);
        if (found == values_.end()) return key.defaultValue;
        return *static_cast<const T*>(found->second.value.get());
    }

    template <class T>
    void set(const EnvironmentKey<T>& key, T value) {
        values_[&key] = Entry{std::make_shared<T>(std::move(value)), [](const void* a, const void* b) {
                                  return *static_cast<const T*>(a) == *static_cast<const T*>(b);
                              }};
    }

    bool operator==(const EnvironmentValues& other) const;

private:
    struct Entry {
        std::shared_ptr<const void> value;
        bool (*equal)(const void*, const void*);
    };
    std::map<const void*, Entry> values_;
};

inline bool EnvironmentValues::operator==(const EnvironmentValues& other) const {
    if (values_.size() != other.values_.size()) return false;
    for (auto a = values_.begin(), b = other.values_.begin(); a != values_.end(); ++a, ++b)
        if (a->first != b->first || !a->second.equal(a->second.value.get(), b->second.value.get())) return false;
    return true;
}

}  // namespace platform::ui
