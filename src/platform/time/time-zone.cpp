/*
 * Answers offset and identifier questions through the source behind each TimeZone: a fixed offset,
 * an ICU zone, the C library's reading of TZ, or a lookup put off until the first question. For
 * the current zone TZ is copied at once, while the choice among the other sources waits in the
 * deferred one, which tries ICU before the C library. Copies of a TimeZone share their source, so
 * a lookup made for one serves the others.
 */
#include "platform/time/time-zone.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace platform {
namespace {

class FixedSource final : public TimeZone::Source {
public:
    explicit FixedSource(std::int64_t offset) : offset_(offset) {}
    std::int64_t offsetAt(std::int64_t) const override { return offset_; }
    std::string identifier() const override {
        // The sign is written apart, or each negative part would bring its own: -19800 gives
        // "UTC-05:30:00".
        std::int64_t a = std::llabs(offset_);
        return fmt::format("UTC{}{:02}:{:02}:{:02}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
    }

private:
    std::int64_t offset_;
};

class IcuSource final : public TimeZone::Source {
public:
    explicit IcuSource(std::unique_ptr<icu::TimeZone> zone) : zone_(std::move(zone)) {}
    std::int64_t offsetAt(std::int64_t unixSeconds) const override {
        int32_t raw = 0;
        int32_t dst = 0;
        UErrorCode status = U_ZERO_ERROR;
        // ICU takes and gives milliseconds, and false says the instant is in UTC, not local time.
        // Berlin in summer gives 3600000 + 3600000, which is 7200 seconds.
        zone_->getOffset(static_cast<UDate>(unixSeconds) * 1000.0, false, raw, dst, status);
        if (U_FAILURE(status)) return 0;
        return (static_cast<std::int64_t>(raw) + dst) / 1000;
    }
    std::string identifier() const override {
        icu::UnicodeString id;
        zone_->getID(id);
        std::string out;
        id.toUTF8String(out);
        return out;
    }

private:
    std::unique_ptr<icu::TimeZone> zone_;
};

// POSIX rule strings in TZ (such as "CET-1CEST,M3.5.0,M10.5.0/3") that ICU does not know
// are answered by the C library, which reads TZ itself.
class LibcSource final : public TimeZone::Source {
public:
    explicit LibcSource(std::string rule) : rule_(std::move(rule)) {}
    std::int64_t offsetAt(std::int64_t unixSeconds) const override {
        // Static, so that all sources of this kind take turns: tzset changes state of the whole
        // process.
        static std::mutex tzsetLock;
        std::lock_guard lock(tzsetLock);
        // localtime_r is not required to read TZ by itself, so this must come first.
        tzset();
        std::time_t t = static_cast<std::time_t>(unixSeconds);
        std::tm local{};
        if (localtime_r(&t, &local) == nullptr) return 0;
        // Seconds east of UTC, with daylight saving already included.
        return local.tm_gmtoff;
    }
    std::string identifier() const override { return rule_; }

private:
    std::string rule_;
};

// A zone looked up on its first question, from what TZ said when it was made: the zone
// database is ICU's largest use at a start, whose empty inbox asks no zone anything.
class DeferredSource final : public TimeZone::Source {
public:
    explicit DeferredSource(std::function<std::shared_ptr<const TimeZone::Source>()> lookUp) : lookUp_(std::move(lookUp)) {}
    std::int64_t offsetAt(std::int64_t unixSeconds) const override { return zone().offsetAt(unixSeconds); }
    std::string identifier() const override { return zone().identifier(); }

private:
    const TimeZone::Source& zone() const {
        // Threads asking at the same time wait for one lookup. The pointer is written nowhere
        // else, so reading it afterwards needs no lock. A lookup that throws is tried again on the
        // next question.
        std::call_once(once_, [this] { zone_ = lookUp_(); });
        return *zone_;
    }
    std::function<std::shared_ptr<const TimeZone::Source>()> lookUp_;
    mutable std::once_flag once_;
    mutable std::shared_ptr<const TimeZone::Source> zone_;
};

std::unique_ptr<icu::TimeZone> icuZone(std::string_view identifier) {
    icu::UnicodeString id = icu::UnicodeString::fromUTF8(
        icu::StringPiece(identifier.data(), static_cast<int32_t>(identifier.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    // Turning ICU's unknown zone into null lets named() report none and current() go on to the C
    // library.
    if (!zone || *zone == icu::TimeZone::getUnknown()) return nullptr;
    return zone;
}

}  // namespace

TimeZone TimeZone::fixed(std::int64_t offsetSeconds) { return TimeZone(std::make_shared<FixedSource>(offsetSeconds)); }

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
    auto zone = icuZone(identifier);
    if (!zone) return std::nullopt;
    return TimeZone(std::make_shared<IcuSource>(std::move(zone)));
}

TimeZone TimeZone::current() {
    const char* tz = std::getenv("TZ");
    // Copied, because the lookup runs later and getenv's pointer may not survive a change to the
    // environment.
    std::optional<std::string> named = tz ? std::optional<std::string>(tz) : std::nullopt;
    return TimeZone(std::make_shared<DeferredSource>([named]() -> std::shared_ptr<const Source> {
        // Must come before the name is looked at below, since front() needs a character to be
        // there.
        if (named && named->empty()) return TimeZone::named("UTC")->source_;  // POSIX: set but empty means UTC
        if (named) {
            std::string_view name(*named);
            // "Europe/Berlin", ":Europe/Berlin" and ":/usr/share/zoneinfo/Europe/Berlin" all come
            // down to the same ICU identifier.
            if (name.front() == ':') name.remove_prefix(1);
            constexpr std::string_view zoneinfo = "/usr/share/zoneinfo/";
            if (name.starts_with(zoneinfo)) name.remove_prefix(zoneinfo.size());
            if (auto zone = TimeZone::named(name)) return zone->source_;
            // Gets TZ as it was set, without the prefixes cut off above.
            return std::make_shared<LibcSource>(*named);
        }
        // ICU caches its default zone, so the host's is detected afresh for each zone made.
        return std::make_shared<IcuSource>(std::unique_ptr<icu::TimeZone>(icu::TimeZone::detectHostTimeZone()));
    }));
}

std::int64_t TimeZone::offsetAt(std::int64_t unixSeconds) const { return source_->offsetAt(unixSeconds); }
std::string TimeZone::identifier() const { return source_->identifier(); }

}  // namespace platform
