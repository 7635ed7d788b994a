// The quillbay executable: a command-line mode when one applies, else the tray application.

#include "platform/host/x11-display.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "quillbay/shell/app-delegate.hpp"
#include "quillbay/shell/command-line.hpp"
#include "quillbay/modes.hpp"
#include "quillbay/shell/text-normalisation.hpp"

int main(int argc, char** argv) {
    // Before anything opens a display: several threads talk to the X server, each on its own
    // connection, and Xlib's shared extension tables are guarded only once this ran.
    platform::x11PrepareThreads();
    platform::registerMilProgramBackend();
    quillbay::installTextNormalisation();
    const quillbay::shell::CommandLine line(argc, argv);
    if (const quillbay::shell::Mode* mode = quillbay::shell::modeFor(line)) return quillbay::shell::runMode(*mode, line);
    return quillbay::shell::runApplication();
}
