#pragma once
// Whether the session's StatusNotifierWatcher runs with a host registered (a panel that
// shows tray items over D-Bus), and the desktop portal's colour scheme. Asked afresh each
// time, over the process's shared session bus connection; neither starts a service that
// does not run.

#include <optional>

namespace platform {

bool statusNotifierHostRuns();

// The portal's org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light;
// none when no portal answers.
std::optional<unsigned> portalColorScheme();

}  // namespace platform
