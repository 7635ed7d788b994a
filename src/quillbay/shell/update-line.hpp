#pragma once
// The update surfaces over the process's update poller and updater: the panel's update
// line (the poller's notice, its controls acting on both, the file manager revealing a
// manual download) and the settings pane's updates card.

#include "quillbay/island/view/notices.hpp"
#include "quillbay/settings/view/settings-view.hpp"

namespace quillbay {

class Session;
class UpdatePoller;
class Updater;

NoticeActions noticeActionsOver(UpdatePoller& poller, Updater& updater);
UpdateLine updateLineOver(UpdatePoller& poller, Updater& updater, const Session* session);
settings::SettingsUpdates settingsUpdatesOver(UpdatePoller& poller, Updater& updater);

}  // namespace quillbay
