#pragma once
// The envelopes that travel between the browser, the control channel and
// the kernel: a control message, the stream request it may carry, and a
// kernel instruction. Raw members are kept byte for byte as received.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "cli/schema/exchange.h"

namespace kestrova::schema {

// What the browser sends on a control connection.
struct Message {
  std::string Type;  // type: "init_browser", "event", "stream" or "kernel"
  std::string Data;  // data: raw JSON, "" when missing ("null" when null)

  void Write(json::Writer& w) const;
  Result<std::string> JSON() const;  // fails when Data is not valid JSON
  static Result<Message> Parse(std::string_view json);
  bool operator==(const Message&) const = default;
};

// The data of a "stream" message. Manifest is empty when the member is
// missing or null, which the control refuses.
struct Stream {
  std::optional<schema::Manifest> Manifest;  // manifest

  void Write(json::Writer& w) const;
  std::string JSON() const;
  static Result<Stream> Parse(std::string_view json);
  bool operator==(const Stream&) const = default;
};

// One kernel instruction.
struct Instruction {
  std::string Op;    // op, e.g. "GET"
  std::string Args;  // args: raw JSON, "" when missing ("null" when null)

  void Write(json::Writer& w) const;
  Result<std::string> JSON() const;  // fails when Args is not valid JSON
  static Result<Instruction> Parse(std::string_view json);
  bool operator==(const Instruction&) const = default;
};

}  // namespace kestrova::schema
