#pragma once
// Whether dictation may watch the session's input and type into it: on X11 that takes
// XInput2 (the double tap) and XTest (the paste) answering. The accessibility bus (the caret
// and password fields) is used when it is there and is not asked for. It stands where the
// other platform asks whether the process is trusted for accessibility, and it is the one
// answer the walk-through, the settings and dictation read; nothing here asks the user.

namespace quillbay::program::Trust {

bool live();

}  // namespace quillbay::program::Trust
