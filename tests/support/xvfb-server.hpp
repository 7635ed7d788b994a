#pragma once
// A private X server (Xvfb) of one screen, started and stopped by a test. It picks a free
// display number itself and says when it is ready.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/server-process.hpp"
#include "support/support.hpp"

namespace testsupport {

class XvfbServer {
public:
    // A screen of width × height pixels at 24 bits; one that audits clients logs each
    // connection with the client's process id; options are more of the server's arguments
    // ("-extension", "MIT-SHM" turns one off). Throws when the server does not start.
    XvfbServer(int width, int height, bool auditsClients = false, const std::vector<std::string>& options = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":<number>", for $DISPLAY or XOpenDisplay.
    const std::string& display() const { return display_; }
    // Paints the root window in one colour ("#rrggbb") with xsetroot.
    void paintRoot(const std::string& colour) const;
    // How many connections the process has opened so far (an auditing server only).
    std::size_t connectionsFrom(pid_t pid) const;
    // How many of those are still open (an auditing server only).
    std::size_t openConnectionsFrom(pid_t pid) const;
    // Ends the server now.
    void stop();

private:
    TemporaryFolder folder_;
    std::unique_ptr<ServerProcess> server_;
    std::string display_;
};

}  // namespace testsupport
