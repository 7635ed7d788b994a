#pragma once
// The contrast audit (`quillbay --contrast-audit`): every colour pairing the windows declare
// about themselves, resolved to what a viewer sees, against WCAG 2.0 level AA. Text and
// non-text pairings are gated; decorative ones are printed for the record. Draws nothing.

#include <optional>
#include <string>
#include <vector>

#include "quillbay/design/contrast-pairing.hpp"
#include "quillbay/design/wcag-contrast.hpp"

namespace quillbay::harness {

struct AuditedWindow {
    std::string name;
    std::vector<ContrastPairing> pairings;
};

// The windows that declare their pairings, in report order.
std::vector<AuditedWindow> auditedWindows();

struct ResolvedPairing {
    WCAGContrast::RGB declared;
    double alpha = 1;
    WCAGContrast::RGB foreground;  // composited over the ground
    WCAGContrast::RGB ground;      // its layers over black, bottom first
};
// None when the ground is empty.
std::optional<ResolvedPairing> resolve(const ContrastPairing& pairing);

struct AuditCounts {
    int measured = 0;
    int failures = 0;
};
// Appends the window's rows to report.
AuditCounts audit(const std::vector<ContrastPairing>& pairings, std::vector<std::string>& report);
// The whole report and the status: 0 when nothing failed.
int contrastAudit(const std::vector<AuditedWindow>& windows, std::vector<std::string>& report);
// The mode: prints the report of auditedWindows().
int runContrastAudit();

}  // namespace quillbay::harness
