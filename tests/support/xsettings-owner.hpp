#pragma once
// An XSETTINGS manager on an X display, as a desktop's settings daemon is: it owns the
// screen's _XSETTINGS_S<screen> selection (announced to the root window as MANAGER) and
// publishes integer settings in its window's _XSETTINGS_SETTINGS property, on a connection
// of its own. Gone with the object.

#include <cstdint>
#include <map>
#include <string>

struct xcb_connection_t;

namespace testsupport {

class XSettingsOwner {
public:
    // display as in $DISPLAY; screen 0.
    XSettingsOwner(const std::string& display, std::map<std::string, std::int32_t> integers);
    ~XSettingsOwner();
    XSettingsOwner(const XSettingsOwner&) = delete;
    XSettingsOwner& operator=(const XSettingsOwner&) = delete;

    // Publishes these settings in place of the last (a new serial); the server has them when
    // this returns.
    void publish(std::map<std::string, std::int32_t> integers);

private:
    void settle();

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t window_ = 0;
    std::uint32_t property_ = 0;
    std::uint32_t serial_ = 0;
};

// The bytes of a _XSETTINGS_SETTINGS property holding these integers, in the byte order
// the first byte names (0: least significant first), written from the protocol's layout.
std::string xsettingsBytes(const std::map<std::string, std::int32_t>& integers, std::uint32_t serial, bool mostSignificantFirst);

}  // namespace testsupport
