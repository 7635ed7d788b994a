/*
 * Starts Xvfb with a pipe on which it reports its display number, and waits for that number before
 * the constructor returns, so display() is usable from then on. The log file serves twice: its
 * text explains a failed start, and with auditing on, the two connection counts are parsed from it
 * afresh at each call. Once stop has dropped the server, both counts are 0.
 */
#include "support/xvfb-server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace testsupport {

XvfbServer::XvfbServer(int width, int height, bool auditsClients, const std::vector<std::string>& options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ServerProcess::Options process;
    // The server writes its display number to descriptor 3 once it accepts clients.
    process.argv = {"Xvfb", "-displayfd", "3", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                    "-nolisten", "tcp", "-noreset"};
    if (auditsClients) process.argv.insert(process.argv.end(), {"-audit", "4"});
    process.argv.insert(process.argv.end(), options.begin(), options.end());
    process.descriptors = {{3, ready[1]}};
    // folder_ is declared before server_ and so destroyed after it: the log's folder outlives the
    // server.
    process.log = folder_ / "xvfb.log";
    try {
        server_ = std::make_unique<ServerProcess>(process);
    } catch (...) {
        ::close(ready[0]);
        ::close(ready[1]);
        // The pipe's ends are plain descriptors without an owner, so both are closed by hand
        // before the exception goes on.
        throw;
    }
    ::close(ready[1]);
    std::string number;
    // The number may arrive in pieces, such as "9" and then "9\n"; only the newline shows that it
    // is whole.
    while (number.find('\n') == std::string::npos) {
        auto part = readWithin(ready[0], 30);
        if (!part) break;
        number += *part;
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
        // The log is read while server_ still exists, since the reset on the next line drops the
        // object that gives it.
        std::string log = server_->log();
        server_.reset();
        throw std::runtime_error("Xvfb did not start: " + log);
    }
    display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { stop(); }

// A second call, such as the destructor's after a test's own, finds nothing left to end.
void XvfbServer::stop() { server_.reset(); }

std::size_t XvfbServer::connectionsFrom(pid_t pid) const {
    // "AUDIT: <date>: <server pid>: client 3 connected from local host ( uid=0 gid=0 pid=1234 )"
    const std::string log = server_ ? server_->log() : std::string();
    // The space before and the bracket after keep process 12 from matching 123 or 312.
    const std::string client = " pid=" + std::to_string(pid) + " )";
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < log.size()) {
        // A last line without a newline ends at the log's size, and start then passes it, which
        // ends the loop.
        const std::size_t end = std::min(log.find('\n', start), log.size());
        const std::string_view line(log.data() + start, end - start);
        if (line.find(" connected from ") != std::string_view::npos && line.find(client) != std::string_view::npos) ++count;
        start = end + 1;
    }
    return count;
}

std::size_t XvfbServer::openConnectionsFrom(pid_t pid) const {
    // "... client 3 connected from local host ( ... pid=1234 )", then "... client 3 disconnected";
    // the server gives a number again once its client has gone.
    const std::string log = server_ ? server_->log() : std::string();
    const std::string ours = " pid=" + std::to_string(pid) + " )";
    // Holds the client numbers now open for this process. Numbers are reused, so the lines are
    // replayed in order: 3 connects, 3 disconnects, 3 connects again leaves one open.
    std::set<std::string> open;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find(" client ");
        if (at == std::string::npos) continue;
        // 8 is the length of " client ", so the search starts at the number and stops at the space
        // after it.
        const auto numberEnd = line.find(' ', at + 8);
        const std::string client = line.substr(at + 8, numberEnd - at - 8);
        if (line.find(" connected from ") != std::string::npos && line.find(ours) != std::string::npos) open.insert(client);
        // The whole rest of the line must match. Erasing a number that belongs to another
        // process's client changes nothing, as it was never inserted.
        if (line.compare(numberEnd, std::string::npos, " disconnected") == 0) open.erase(client);
    }
    return open.size();
}

void XvfbServer::paintRoot(const std::string& colour) const {
    auto result = runCommand({"xsetroot", "-display", display_, "-solid", colour});
    if (result.status != 0) throw std::runtime_error("xsetroot failed: " + result.error);
}

}  // namespace testsupport
