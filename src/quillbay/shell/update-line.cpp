/*
 * Binds the update poller and updater to the callbacks that the panel and settings views call.
 * Values are read afresh at each call, so nothing is cached here. The callbacks hold references,
 * so both objects must outlive every view that keeps them.
 */
#include "quillbay/shell/update-line.hpp"

#include "platform/ui/application.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"

namespace quillbay {

NoticeActions noticeActionsOver(UpdatePoller& poller, Updater& updater) {
    NoticeActions actions;
    actions.showInFinder = [](const std::string& file) { platform::ui::revealFile(file); };
    actions.restartNow = [&updater] { updater.relaunchNow(); };
    actions.dismiss = [&updater] { updater.dismiss(); };
    actions.markWhatsNewSeen = [&poller] { poller.markWhatsNewSeen(); };
    // Installing goes through checkForUpdates, as the settings card's install does, so both
    // buttons start the same path.
    actions.install = [&updater] { updater.checkForUpdates(); };
    actions.later = [&poller] { poller.clearOffer(); };
    return actions;
}

UpdateLine updateLineOver(UpdatePoller& poller, Updater& updater, const Session* session) {
    // The session is held as a bare pointer and handed to the poller at each call, so it must stay
    // alive as long as this line, unless null.
    return {[&poller, session] { return poller.panelNotice(session); }, noticeActionsOver(poller, updater), {&poller, &updater}};
}

settings::SettingsUpdates settingsUpdatesOver(UpdatePoller& poller, Updater& updater) {
    settings::SettingsUpdates sources;
    sources.step = [&updater] { return updater.step(); };
    sources.notice = [&poller] { return poller.notice(); };
    sources.automaticallyChecks = [&updater] { return updater.automaticallyChecks(); };
    sources.setAutomaticallyChecks = [&updater](bool on) { updater.setAutomaticallyChecks(on); };
    sources.install = [&updater] { updater.checkForUpdates(); };
    sources.follows = {&updater, &poller};
    return sources;
}

}  // namespace quillbay
