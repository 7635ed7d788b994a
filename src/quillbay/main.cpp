// The quillbay executable: a command-line mode when one applies, else the tray application.

#include "platform/ml/mil/mil-program-backend.hpp"
#include "quillbay/shell/app-delegate.hpp"
#include "quillbay/shell/command-line.hpp"
#include "quillbay/shell/modes.hpp"
#include "quillbay/shell/text-normalisation.hpp"

int main(int argc, char** argv) {
    platform::registerMilProgramBackend();
    quillbay::installTextNormalisation();
    const quillbay::shell::CommandLine line(argc, argv);
    if (const quillbay::shell::Mode* mode = quillbay::shell::modeFor(line)) return quillbay::shell::runMode(*mode, line);
    return quillbay::shell::runApplication();
}
