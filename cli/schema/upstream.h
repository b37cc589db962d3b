#pragma once
// The exchange records made from what the upstream connection and its HTTP
// messages gave: one place that knows both forms, beside the records.

#include <string>
#include <vector>

#include "base/http/http1.h"
#include "base/tls/tls.h"
#include "cli/schema/exchange.h"

namespace kestrova::schema {

// The TLS state after the handshake, field for field; empty byte strings
// and lists stay null.
TLS TLSRecord(const tls::ConnectionState& s);

// The request as the browser wrote it: its header without Host (carried by
// host, as servers keep it), and `header_order`, the names of its head in
// wire order as the browser spelled them. The body's blob is set later.
Request RequestRecord(const http::Request& in, std::vector<std::string> header_order);

// The response as received: its protocol text ("HTTP/2.0", "HTTP/1.1"),
// status and header; the trailer an empty object. The body's blob is set
// later.
Response ResponseRecord(const http::Response& in);

}  // namespace kestrova::schema
