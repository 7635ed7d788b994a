#pragma once
// One transfer over libcurl inside the HTTP helper process: redirects followed here so that
// the bearer token reaches only its origin, the request's time-outs, and the proxy table or
// the program's proxy variables. Throws HttpError for a transport failure.

#include "platform/http/http-client.hpp"
#include "platform/http/http-wire.hpp"

namespace platform {

// The handlers run on the calling thread; an exception from one ends the transfer and
// leaves this function. The transfer counts as cancelled once abandoned (a descriptor that
// becomes readable, -1 for none) turns readable: the program only ever shuts it down.
HttpResponse runCurlTransfer(const httpwire::TransferOrder& order, const HttpStreamHandlers& handlers, int abandoned);

}  // namespace platform
