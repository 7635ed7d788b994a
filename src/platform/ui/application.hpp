#pragma once
// The process's one GUI application object, made on first use by any host, window or
// render. Without a display (no DISPLAY and no QT_QPA_PLATFORM) it draws offscreen.

#include <filesystem>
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

// Opens a file or folder with the desktop's opener (xdg-open), in the application the user
// chose for its kind. False when nothing stands at the path or the opener did not start.
bool openFile(const std::filesystem::path& path);

// Shows the file or folder selected in the desktop's file manager. Where no file manager
// answers on the session bus, the folder opens instead: a folder itself, else the folder
// holding the file. False when neither worked.
bool revealFile(const std::filesystem::path& path);

// The name of the window-system platform in use ("offscreen", "xcb").
const char* platformName();

}  // namespace platform::ui
