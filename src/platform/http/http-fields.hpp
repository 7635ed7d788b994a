#pragma once
// Header fields and origins read without libcurl, in the program and the HTTP helper alike:
// only the helper loads libcurl.

#include "platform/http/http-client.hpp"

namespace platform {

// Throws std::invalid_argument for a header the layer owns (Authorization, Proxy-Authorization,
// Host) or one whose name or value, or the bearer token, could break the request's lines.
void checkRequest(const HttpRequest& request);

}  // namespace platform
