#pragma once
// What a user of the defaults reads and writes: named values, each a JSON value. The
// application's own store is UserDefaults (user-defaults.hpp); a harness hands a component
// a store of its own that keeps everything in memory, so that no write path it forgot can
// reach the user's real preferences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json-value.hpp"

namespace platform {

class DefaultsStore {
public:
    virtual ~DefaultsStore() = default;

    // The value stored under key, as stored.
    virtual std::optional<JsonValue> object(std::string_view key) const = 0;
    // A stored boolean; none for anything else (texts included) unless the store says otherwise.
    virtual std::optional<bool> boolean(std::string_view key) const = 0;
    virtual std::optional<std::string> string(std::string_view key) const = 0;

    // Store, replacing any value under key.
    virtual void set(std::string_view key, JsonValue value) = 0;
    void setBool(std::string_view key, bool value) { set(key, JsonValue::boolean(value)); }
    void setString(std::string_view key, std::string value) { set(key, JsonValue::string(std::move(value))); }
    void setInteger(std::string_view key, std::int64_t value) { set(key, JsonValue::integer(value)); }
    virtual void remove(std::string_view key) = 0;

    // Returns once every change made so far is kept where the store keeps it.
    virtual void synchronize() = 0;
};

}  // namespace platform
