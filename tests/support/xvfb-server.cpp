#include "support/xvfb-server.hpp"

#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

XvfbServer::XvfbServer(int width, int height) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ServerProcess::Options options;
    // The server writes its display number to descriptor 3 once it accepts clients.
    options.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                    "-nolisten", "tcp", "-noreset"};
    options.descriptors = {{3, ready[1]}};
    options.log = folder_ / "xvfb.log";
    try {
        server_ = std::make_unique<ServerProcess>(options);
    } catch (...) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw;
    }
    ::close(ready[1]);
    std::string number;
    while (number.find('\n') == std::string::npos) {
        auto part = readWithin(ready[0], 30);
        if (!part) break;
        number += *part;
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        std::string log = server_->log();
        server_.reset();
        throw std::runtime_error("Xvfb did not start: " + log);
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() { server_.reset(); }

void XvfbServer::paintRoot(const std::string& colour) const {
    auto result = runCommand({"xsetroot", "-display", display_, "-solid", colour});
    if (result.status != 0) throw std::runtime_error("xsetroot failed: " + result.error);
}

}  // namespace testsupport
