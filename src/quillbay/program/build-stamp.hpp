#pragma once
// The day this build was made, yyyy-MM-dd, for the version line of the settings.

#include <string>
#include <string_view>

namespace quillbay::program::BuildStamp {

// The build's stamp when it has the shape of a date, else today's date.
const std::string& date();
// Whether text is ten characters, "-" fifth and eighth, the rest numeric (any script's);
// month and day are not checked.
bool looksLikeDate(std::string_view text);
// The stamp given, or today when it does not look like a date.
std::string dateFrom(std::string_view stamp);
// Today in the local time zone.
std::string todayISO();

}  // namespace quillbay::program::BuildStamp
