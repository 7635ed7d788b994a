#pragma once
// The panel's update line over the process's update poller and updater: the poller's
// notice, its controls acting on both, the file manager revealing a manual download.

#include "quillbay/island/view/notices.hpp"

namespace quillbay {

class Session;
class UpdatePoller;
class Updater;

NoticeActions noticeActionsOver(UpdatePoller& poller, Updater& updater);
UpdateLine updateLineOver(UpdatePoller& poller, Updater& updater, const Session* session);

}  // namespace quillbay
