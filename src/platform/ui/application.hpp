#pragma once
// The process's one GUI application object, made on first use by any host, window or
// render. Without a display (no DISPLAY and no QT_QPA_PLATFORM) it draws offscreen.

#include <string>

namespace platform::ui {

// Makes the application object and loads the layer's fonts once; call from the thread
// that draws. Throws TypefaceError when a font file is missing.
void ensureApplication();

// Runs pending window-system events for up to milliseconds.
void processEvents(int milliseconds = 0);

// Opens a web address (http or https only) in the default browser; false for any other
// address or when no browser took it.
bool openWebAddress(const std::string& address);

// The name of the window-system platform in use ("offscreen", "xcb").
const char* platformName();

}  // namespace platform::ui
