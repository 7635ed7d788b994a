/*
 * Ties a helper process to the test with two pipes: writeLine feeds its standard input and
 * readLine takes its standard output, each throwing with the helper's log when that fails.
 */
#include "support/line-process.hpp"

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

LineProcess::LineProcess(ServerProcess::Options options) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    options.descriptors[0] = in[0];
    options.descriptors[1] = out[1];
    std::signal(SIGPIPE, SIG_IGN);
    try {
        process_ = std::make_unique<ServerProcess>(options);
    } catch (...) {
        // No member owns these four yet and the destructor will not run, so they are closed here.
        for (int descriptor : {in[0], in[1], out[0], out[1]}) ::close(descriptor);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
}

LineProcess::~LineProcess() {
    // Closing the input first gives the helper its end of input before reset, and output_ stays
    // open until the process object is gone.
    if (input_ >= 0) ::close(input_);
    process_.reset();
    if (output_ >= 0) ::close(output_);
}

std::string LineProcess::readLine(double seconds) {
    if (auto line = readLineWithin(output_, pending_, seconds)) return *line;
    throw std::runtime_error("no answer from the helper; its log:\n" + log());
}

void LineProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("the helper stopped; its log:\n" + log());
}

}  // namespace testsupport
