/*
 * Configures a mock D-Bus service with Python method bodies; refuse() replaces the body of Inhibit
 * with one that raises.
 */
#include "support/screen-saver-mock.hpp"

namespace testsupport {
namespace {

constexpr const char* screenSaver = "org.freedesktop.ScreenSaver";

ServiceMock::Method inhibit(std::string code) { return {"Inhibit", "ss", "u", std::move(code)}; }

}  // namespace

// getattr starts the count at 0, so the first Inhibit returns cookie 1 and the next 2.
ScreenSaverMock::ScreenSaverMock()
    : service_(screenSaver, "/org/freedesktop/ScreenSaver", screenSaver,
               {inhibit("self.cookies = getattr(self, 'cookies', 0) + 1\nret = dbus.UInt32(self.cookies)"),
                {"UnInhibit", "u", "", ""}}) {}

void ScreenSaverMock::refuse(const std::string& errorName) {
    service_.setMethod(inhibit("raise dbus.exceptions.DBusException('refused', name='" + errorName + "')"));
}

}  // namespace testsupport
