#pragma once
// Pieces of the Recorder shared by its files.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/io/io.h"
#include "cli/bridge/recorder.h"
#include "cli/bridge/tasks.h"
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

// The threads of streams in flight, waited for before the workspace goes.
struct Recorder::Streams : TaskGroup {};

// One journal line: the event's members in order with `raw_data` as data,
// and its newline.
std::string EventLine(const schema::Event& ev, std::string_view raw_data);

// Journals a new event of `typ` with raw JSON `data`; failures are logged.
void LogEvent(Recorder::Journal& journal, std::string_view typ, std::string_view data);

}  // namespace kestrova::bridge
