#pragma once
// Announcements: a sentence assistive technology speaks without the focus moving, for a
// change the user would otherwise not hear of (a notice that appeared, a new card title).

#include <functional>
#include <string>

#include "platform/ui/application.hpp"

namespace platform::ui {

// Hands text to the screen reader through the active window (its description, with an
// alert event) and tells the observers. Main thread only.
void announce(const std::string& text);
// The last sentence announced, empty before the first.
const std::string& lastAnnouncement();
// Hears every announcement until the token is released.
[[nodiscard]] ApplicationObservation observeAnnouncements(std::function<void(const std::string&)> observer);

}  // namespace platform::ui
