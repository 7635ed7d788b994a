/*
 * Sorts check errors into failures with words for the user, turns a notice into a status, and
 * decides what opening the Updates window does. opening starts nothing itself: it returns an
 * instruction to show a status, run a check or leave things alone.
 */
#include "updates/update-status.hpp"

#include "platform/http/http-error.hpp"
#include "updates/updates-texts.hpp"

namespace updates {

UpdateStatus::Failure UpdateStatus::Failure::of(const std::exception& error) {
    // The pointer form of the cast gives null for other error types instead of throwing.
    const auto* http = dynamic_cast<const platform::HttpError*>(&error);
    if (http == nullptr) return unknown();
    switch (http->kind()) {
    case platform::HttpErrorKind::notConnectedToInternet:
    case platform::HttpErrorKind::networkConnectionLost: return offline();
    case platform::HttpErrorKind::timedOut: return timedOut();
    case platform::HttpErrorKind::cannotFindHost:
    case platform::HttpErrorKind::cannotConnectToHost:
    case platform::HttpErrorKind::dnsLookupFailed: return unreachable();
    default: return unknown();
    }
}

std::string UpdateStatus::Failure::reason() const {
    switch (kind) {
    case Kind::serverError:
        return "The update server had a problem (error " + std::to_string(statusCode) + "). Try again later.";
    case Kind::offline: return texts::offline;
    case Kind::timedOut: return "The update server took too long to answer. Try again in a moment.";
    case Kind::unreachable: return "Quillbay couldn't reach the update server. Check your connection, then try again.";
    case Kind::unreadableFeed: return "The update server sent an answer Quillbay couldn't read. Try again later.";
    case Kind::unknown: return "Something went wrong while checking. Try again in a moment.";
    }
    return {};
}

UpdateStatus UpdateStatus::reached(const UpdateNotice::Notice& notice) {
    if (notice.kind == UpdateNotice::Notice::Kind::available) return available(notice);
    return upToDate();
}

UpdateStatus::Opening UpdateStatus::opening(bool feedConfigured, bool checksEnabled, const UpdateInstallStep& install,
                                            const UpdateStatus& current) {
    using Step = UpdateInstallStep::Kind;
    // Tested first, so without a feed the answer is notConfigured even if current says a check is
    // running.
    if (!feedConfigured) return Opening::show(notConfigured());
    if (current.isChecking()) return Opening::leave();
    // These are the steps that move on without the user. After a final step such as failed, or
    // when idle, opening the window may check again.
    if (install.kind == Step::downloading || install.kind == Step::verifying || install.kind == Step::extracting ||
        install.kind == Step::staging)
        return Opening::leave();
    if (checksEnabled) return Opening::check();
    // With automatic checks off the window shows disabled, replacing the earlier status.
    return Opening::show(disabled());
}

}  // namespace updates
