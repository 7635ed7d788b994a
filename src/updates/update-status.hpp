#pragma once
// The result of the latest update check, why one failed in the user's words, and what
// opening the Updates window does to it.

#include <exception>
#include <string>

#include "updates/update-install-step.hpp"
#include "updates/update-notice.hpp"

namespace updates {

struct UpdateStatus {
    struct Failure {
        enum class Kind { serverError, offline, timedOut, unreachable, unreadableFeed, unknown };
        Kind kind = Kind::unknown;
        int statusCode = 0;  // serverError

        static Failure serverError(int statusCode) { return {.kind = Kind::serverError, .statusCode = statusCode}; }
        static Failure offline() { return {.kind = Kind::offline}; }
        static Failure timedOut() { return {.kind = Kind::timedOut}; }
        static Failure unreachable() { return {.kind = Kind::unreachable}; }
        static Failure unreadableFeed() { return {.kind = Kind::unreadableFeed}; }
        static Failure unknown() { return {}; }

        // A check's network error by its kind when it is the HTTP layer's; unknown for any
        // other error. Never serverError or unreadableFeed.
        static Failure of(const std::exception& error);

        // Shown to the user unchanged.
        std::string reason() const;
        bool operator==(const Failure&) const = default;
    };

    struct Opening;

    enum class Kind { available, failed, idle, checking, upToDate, notConfigured, disabled };
    Kind kind = Kind::idle;
    UpdateNotice::Notice notice = {};  // available
    Failure failure = {};         // failed

    static UpdateStatus available(UpdateNotice::Notice notice) { return {.kind = Kind::available, .notice = std::move(notice)}; }
    static UpdateStatus failed(Failure failure) { return {.kind = Kind::failed, .failure = failure}; }
    static UpdateStatus idle() { return {}; }
    static UpdateStatus checking() { return {.kind = Kind::checking}; }
    static UpdateStatus upToDate() { return {.kind = Kind::upToDate}; }
    static UpdateStatus notConfigured() { return {.kind = Kind::notConfigured}; }
    static UpdateStatus disabled() { return {.kind = Kind::disabled}; }

    bool isChecking() const { return kind == Kind::checking; }

    // The status after a check that ended with this notice: available with it, or upToDate.
    static UpdateStatus reached(const UpdateNotice::Notice& notice);
    // feedConfigured: the build names an update feed; checksEnabled: automatic checks are
    // on; install and current: the updater's step and the latest status.
    static Opening opening(bool feedConfigured, bool checksEnabled, const UpdateInstallStep& install,
                           const UpdateStatus& current);

    bool operator==(const UpdateStatus&) const = default;
};

// What opening the Updates window does: set the status and start no check, start a check,
// or change nothing because a check or an install is under way.
struct UpdateStatus::Opening {
    enum class Kind { show, check, leave };
    Kind kind = Kind::leave;
    UpdateStatus status = {};  // show

    static Opening show(UpdateStatus status) { return {.kind = Kind::show, .status = std::move(status)}; }
    static Opening check() { return {.kind = Kind::check}; }
    static Opening leave() { return {}; }
    bool operator==(const Opening&) const = default;
};

}  // namespace updates
