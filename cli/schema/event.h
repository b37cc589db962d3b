#pragma once
// Events and the journal. An event is one JSON object with the members
// event_id, time, type, data and, only when there is one, attachment. The
// journal holds one event per line, each line ended by "\n", appended whole.

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/timefmt/time.h"

namespace kestrova::schema {

struct Event {
  std::string EventID;  // event_id ("ev" identifier when made here)
  timefmt::Time Time;   // time; the zero time when the sender gave none
  std::string Type;     // type, e.g. "page.transition"
  // data: held generically, so objects are written with sorted keys and
  // numbers as doubles. Null when absent.
  json::Value Data;
  // attachment: raw JSON, byte for byte as received; absent leaves the key
  // out. A JSON null counts as absent.
  std::optional<std::string> Attachment;

  // Appends the event object to `w` (no newline).
  void Write(json::Writer& w) const;
  // The event as compact JSON, without a newline. Fails only when the
  // attachment is not one valid JSON value.
  Result<std::string> JSON() const;

  // Decodes one event object: any member order, unknown members ignored,
  // missing ones left empty.
  static Result<Event> Parse(std::string_view json);
  bool operator==(const Event&) const = default;
};

// A new event of type `typ`: a new "ev" identifier, the current UTC time,
// `data` (null for none) and no attachment.
Event NewEvent(std::string typ, json::Value data = nullptr);

// Appends `ev` and its newline to a journal in one write, so that a line
// is either whole or missing when writers of lines are serialised.
Error AppendEvent(io::Writer& journal, const Event& ev);

// Reads a journal: one event after another, white space between them
// skipped. Next returns ErrEOF() at a clean end, an error wrapping
// ErrUnexpectedEOF() for a last line cut short, and the decode error for
// anything else. Peek tells the readers that stop at "]" or "}" where
// they are. Borrows `r`, which must outlive the reader.
class JournalReader {
 public:
  explicit JournalReader(io::Reader& r) : dec_(r) {}
  Result<Event> Next();
  Result<char> Peek() { return dec_.Peek(); }

 private:
  json::Decoder dec_;
};

}  // namespace kestrova::schema
