#pragma once
// Whether dictation may watch the session's input and type into it: on X11 that takes
// XInput2 (the double tap), XTest (the paste) and the accessibility bus (the caret and
// password fields) all answering. It stands where the other platform asks whether the
// process is trusted for accessibility; nothing here asks the user.

namespace quillbay::dictation::Trust {

bool live();

}  // namespace quillbay::dictation::Trust
