/*
 * Measures the colour pairings that the application's views declare against WCAG contrast minimums
 * and prints a table. Each pairing is first resolved to two opaque colours by laying its layers
 * over one another, then its ratio is compared with what its use demands. The lines gather in a
 * report that the caller owns, and only runContrastAudit() writes them to standard output. Counts
 * add up over the windows and decide the status returned.
 */
#include "quillbay/harness/contrast-audit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "quillbay/ai/view/ask-ai-panel-ink.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"
#include "quillbay/updates/view/updates-view.hpp"

namespace quillbay::harness {

using WCAGContrast::RGB;

namespace {

RGB rgb(const platform::ui::Color& c) { return {c.red, c.green, c.blue}; }

double clampedAlpha(double a) { return std::clamp(a, 0.0, 1.0); }

// Shorter texts are filled with spaces to the width; one of the width or longer gets one.
std::string padded(const std::string& text, std::size_t width) {
    // Counts characters as a reader sees them, not bytes: the dash printed for decorative pairings
    // takes three bytes in UTF-8 but one column.
    const std::size_t length = platform::graphemeClusters(text).size();
    return text + std::string(length < width ? width - length : 1, ' ');
}

// Clamps before scaling so that hex() gets two digits per channel; 0.5 becomes 127.5 and rounds to
// 128.
int channel255(double v) { return static_cast<int>(std::round(std::clamp(v, 0.0, 1.0) * 255)); }

std::string hex(const RGB& c) { return fmt::format("#{:02X}{:02X}{:02X}", channel255(c.red), channel255(c.green), channel255(c.blue)); }

// Joins with commas and a last "and": three names read "a, b and c", two read "a and b", and an
// empty list gives an empty text.
std::string englishList(const std::vector<AuditedWindow>& windows) {
    std::string text;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (i > 0) text += i + 1 == windows.size() ? " and " : ", ";
        text += windows[i].name;
    }
    return text;
}

}  // namespace

std::vector<AuditedWindow> auditedWindows() {
    return {
        {"the onboarding window", OnboardingView::contrastPairings()},
        {"the Updates window", UpdatesView::contrastPairings()},
        {"the Settings identity header", AppIdentityHeader::contrastPairings()},
        {"the Use with AI window", UseWithAIView::contrastPairings()},
        {"Ask AI in the panel", AskAIPanelInk::contrastPairings()},
    };
}

std::optional<ResolvedPairing> resolve(const ContrastPairing& pairing) {
    if (pairing.ground.empty()) return std::nullopt;
    // Our colours are sRGB already: only a missing ground leaves nothing to measure against.
    RGB ground = WCAGContrast::black;
    // Layers are listed from the bottom up, each laid over the result so far. Black shows through
    // only where the layers leave the ground partly clear.
    for (const auto& layer : pairing.ground) ground = WCAGContrast::composite(rgb(layer), clampedAlpha(layer.alpha), ground);
    const platform::ui::Color& f = pairing.foreground;
    // The declared colour and its alpha are kept for the report; the ratio is taken from the
    // blended foreground.
    return ResolvedPairing{rgb(f), f.alpha, WCAGContrast::composite(rgb(f), clampedAlpha(f.alpha), ground), ground};
}

AuditCounts audit(const std::vector<ContrastPairing>& pairings, std::vector<std::string>& report) {
    AuditCounts counts;
    for (const ContrastPairing& pairing : pairings) {
        const auto resolved = resolve(pairing);
        if (!resolved) {
            report.push_back("FAIL  " + padded("?", 8) + padded("", 7) + "could not resolve a colour: " + pairing.element);
            ++counts.failures;
            continue;
        }
        const double l1 = WCAGContrast::relativeLuminance(resolved->foreground);
        const double l2 = WCAGContrast::relativeLuminance(resolved->ground);
        // Putting the lighter luminance on top makes the order of the two colours irrelevant.
        // Black and white give 1.05 / 0.05 = 21, equal colours give 1.
        const double ratio = (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
        std::string status = "deco", needs = "—";
        // Decorative pairings keep "deco" and the dash: their ratio is printed, but they are
        // neither measured nor failed for it.
        if (pairing.use.kind != ContrastPairing::Use::Kind::decorative) {
            const double needed = pairing.use.kind == ContrastPairing::Use::Kind::nonText
                                      ? 3.0
                                      : WCAGContrast::minimum(WCAGContrast::forText(pairing.use.pointSize, pairing.use.bold));
            needs = fmt::format("{:.1f}", needed);
            ++counts.measured;
            // The unrounded ratio is compared, so 4.496 against 4.5 fails although the table
            // prints 4.50.
            const bool pass = ratio >= needed;
            if (!pass) ++counts.failures;
            status = pass ? "PASS" : "FAIL";
        }
        std::string foreground = hex(resolved->declared);
        // The percentage appears only for a colour that is not opaque: an alpha of 0.65 adds " @
        // 65%".
        if (resolved->alpha < 0.999) foreground += fmt::format(" @ {}%", static_cast<long>(std::round(resolved->alpha * 100)));
        // These column widths must match the heading line in contrastAudit(), and the literal
        // failure line above starts with the same 6, 8 and 7.
        report.push_back(padded(status, 6) + padded(fmt::format("{:.2f}", ratio), 8) + padded(needs, 7) + padded(foreground, 21) +
                         padded(hex(resolved->ground), 9) + pairing.element);
    }
    return counts;
}

// Appends to the report without clearing it and returns 0 when nothing failed, else 1.
int contrastAudit(const std::vector<AuditedWindow>& windows, std::vector<std::string>& report) {
    report.push_back("Quillbay --contrast-audit: " + englishList(windows) + " against WCAG 2.0 AA");
    AuditCounts total;
    for (const AuditedWindow& window : windows) {
        report.emplace_back();
        report.push_back("== " + window.name + " ==");
        report.push_back(padded("", 6) + padded("RATIO", 8) + padded("NEEDS", 7) + padded("FOREGROUND", 21) + padded("GROUND", 9) +
                         "ELEMENT");
        const AuditCounts counts = audit(window.pairings, report);
        total.measured += counts.measured;
        total.failures += counts.failures;
    }
    report.emplace_back();
    report.push_back(fmt::format("{}/{} required pairings pass; decorative pairings are printed for the record and not gated",
                                 total.measured - total.failures, total.measured));
    report.push_back(total.failures == 0 ? "contrast audit passed" : "contrast audit FAILED");
    return total.failures == 0 ? 0 : 1;
}

// Writes the whole report after the audit has finished and passes its status on.
int runContrastAudit() {
    std::vector<std::string> report;
    const int status = contrastAudit(auditedWindows(), report);
    for (const auto& line : report) std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace quillbay::harness
