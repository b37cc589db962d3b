#pragma once
// Pieces of the Recorder shared by its files.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/io/fd.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/net/conn.h"
#include "cli/bridge/recorder.h"
#include "cli/schema/event.h"

namespace kestrova::bridge {

// The journal blob's writer. mu serialises line writes and the creation of
// the browser record; a closed journal refuses further lines.
struct Recorder::Journal {
  std::mutex mu;
  std::unique_ptr<io::WriteCloser> writer;  // guarded by mu; null once closed

  Error Append(const std::string& line);
  Error CloseWriter();
};

// Writes an event's data into the journal line being made.
using DataFn = std::function<void(json::Writer&)>;

// Upstream connections still being set up (the TLS handshake), so that
// Close can end them: a server that accepts a connection and never answers
// would otherwise hold a control thread, and with it the end of the
// session, for good. Each is known by a duplicate of its socket, which
// stays valid whatever becomes of the connection; shutting that down ends
// the handshake on the shared socket.
struct Recorder::Dials {
  std::mutex mu;
  bool closed = false;               // guarded by mu
  uint64_t next = 1;                 // guarded by mu
  std::map<uint64_t, io::Fd> live;   // guarded by mu

  // Registers `c`; an error once Close has begun (or no descriptor is left).
  Result<uint64_t> Add(const net::Conn& c);
  void Remove(uint64_t id);
  // Shuts every registered socket down; later Adds fail.
  void CloseAll();
};

// One journal line: the event's members in order with what `data` writes
// as data, and its newline.
std::string EventLine(const schema::Event& ev, const DataFn& data);

// Journals a new event of `typ` with what `data` writes as data; failures
// are logged.
void LogEvent(Recorder::Journal& journal, std::string_view typ, const DataFn& data);

}  // namespace kestrova::bridge
