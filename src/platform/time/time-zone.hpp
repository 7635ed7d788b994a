#pragma once
// Time zones: the one question asked of a zone is its offset from UTC at an instant.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class TimeZone {
public:
    // The process's zone as TZ names it now (read on every call), else the system's; the zone
    // database is read when the zone is first asked.
    static TimeZone current();
    // A zone that is always the given number of seconds east of UTC.
    static TimeZone fixed(std::int64_t offsetSeconds);
    // An IANA zone such as "Europe/Berlin"; none when the database does not know it.
    static std::optional<TimeZone> named(std::string_view identifier);

    // Seconds east of UTC in effect at the given whole seconds since 1970.
    std::int64_t offsetAt(std::int64_t unixSeconds) const;
    std::string identifier() const;

    class Source;

private:
    explicit TimeZone(std::shared_ptr<const Source> source) : source_(std::move(source)) {}
    std::shared_ptr<const Source> source_;
};

class TimeZone::Source {
public:
    virtual ~Source() = default;
    virtual std::int64_t offsetAt(std::int64_t unixSeconds) const = 0;
    virtual std::string identifier() const = 0;
};

}  // namespace platform
