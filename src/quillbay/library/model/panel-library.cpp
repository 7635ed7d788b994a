/*
 * Passes the panel's requests straight to the library model on the calling thread, adding no state
 * of its own. Where a trace line is written, it comes before the model call, so it appears even
 * when there is no model or the run is refused.
 */
#include "quillbay/library/model/panel-library.hpp"

#include <chrono>

#include "quillbay/library/model/library-model.hpp"

namespace quillbay {

// The model is not owned and must outlive this object; an empty trace function is accepted.
TracingPanelLibrary::TracingPanelLibrary(Library* model, std::function<void(const std::string&)> trace)
    : model_(model), trace_(std::move(trace)) {}

void TracingPanelLibrary::showIndex() {
    if (trace_) trace_("library: back to the notes list");
    if (model_) model_->showIndex();
}

void TracingPanelLibrary::refreshIfStale(double maxAge) {
    if (model_) model_->refreshIfStale(std::chrono::duration<double>(maxAge));
}

void TracingPanelLibrary::stopPlayer() {
    if (trace_) trace_("library: stop the note player");
    if (model_) model_->stopPlayer();
}

void TracingPanelLibrary::startIngest(bool quiet) {
    if (trace_) trace_(std::string("library: Transcribe the inbox") + (quiet ? " (quiet)" : ""));
    if (model_) model_->start(QuillCLI::IngestRecordings{}, quiet);
}

void TracingPanelLibrary::report(const std::string& label, const std::string& message) {
    if (trace_) trace_("library: " + label + ": " + message);
    if (model_) model_->report(label, message);
}

}  // namespace quillbay
