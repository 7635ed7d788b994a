#pragma once
// What the notch panel asks of the library: five operations behind one small interface.
// The one below hands them to the library model, tracing each. Main thread only.

#include <functional>
#include <string>

namespace quillbay {

class Library;

class PanelLibrary {
public:
    virtual ~PanelLibrary() = default;

    // Back to the notes list: playback stops, no note is open, the notes screen shows.
    virtual void showIndex() = 0;
    // Reloads the status document when none is loaded or it is older than maxAge seconds.
    virtual void refreshIfStale(double maxAge) = 0;
    // Stops a note's playback; harmless when nothing plays.
    virtual void stopPlayer() = 0;
    // Files every recording waiting in the inbox ("Transcribe the inbox") as a run whose
    // log the library shows; while another run is in flight it starts nothing and says so.
    virtual void startIngest(bool quiet) = 0;
    // A finished run named label whose one line is message, as an error; a toast while a run
    // is in flight.
    virtual void report(const std::string& label, const std::string& message) = 0;
};

class TracingPanelLibrary final : public PanelLibrary {
public:
    // model may be none; trace gets one line per operation.
    TracingPanelLibrary(Library* model, std::function<void(const std::string&)> trace);

    void showIndex() override;
    void refreshIfStale(double maxAge) override;
    void stopPlayer() override;
    void startIngest(bool quiet) override;
    void report(const std::string& label, const std::string& message) override;

private:
    Library* model_;
    std::function<void(const std::string&)> trace_;
};

}  // namespace quillbay
