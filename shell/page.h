#pragma once
// The JavaScript side of a loaded page: the script of the init reply runs
// in each top-level page (kestrova.env "browser"), on an engine event loop
// of the page's own, among the globals it reads of the page: window,
// location, document, screen, navigator and performance.timing and
// .navigation. Its kernel instructions go to the tool as "kernel" messages.
//
// This is no DOM: the globals hold the facts that the loader knows (the
// URL, what the HTML scanner counted, the load's milestones) and a fixed
// window and screen, and window's listeners hear only "load".
//
// Threads: Start, FireLoad and the destructor are called from one thread
// (the page loader); the script runs on the loop's thread and its
// instructions on the host's worker threads, which call `kernel`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/json/json.h"
#include "shell/html.h"
#include "browserside/url.h"

namespace kestrova::js {
class EventLoop;
}
namespace kestrova::bridge {
class ScriptHost;
}

namespace kestrova::shell {

// Epoch milliseconds of a page load's milestones, as performance.timing
// names them; 0 for one that has not happened yet.
struct PageTiming {
  int64_t navigation_start = 0;  // the navigation began
  int64_t dom_loading = 0;       // the document's response was in
  int64_t dom_interactive = 0;   // the document was parsed
  int64_t dom_content_loaded_start = 0;
  int64_t dom_content_loaded_end = 0;
  int64_t dom_complete = 0;      // every subresource was loaded
  int64_t load_event_start = 0;
  int64_t load_event_end = 0;
};

// What the page's globals report besides the timing.
struct PageFacts {
  browserside::Url url;
  std::string referrer;      // "" for none
  std::string content_type;  // the MIME type of the document
  DocumentInfo doc;
  int redirects = 0;
  PageTiming timing;  // as known when the script starts
};

// Sends one kernel instruction (JSON text) to the tool; the reply's result
// as for browserside::ControlClient::Call. Called from worker threads, concurrently.
using KernelCall =
    std::function<Result<std::optional<json::Value>>(std::string_view instruction)>;

class PageScript {
 public:
  // Starts the page's loop, sets up its globals and runs `script`. The
  // error is that of the script's set-up ("run kernel script: ..."); the
  // loop is stopped then. `log` (may be empty) receives every console.log
  // line, "[browser] " first, on the loop thread.
  static Result<std::unique_ptr<PageScript>> Start(std::string script, const PageFacts& facts,
                                                   KernelCall kernel,
                                                   std::function<void(std::string_view)> log);
  // Stops the loop; waits for instructions still running (each ends within
  // the control socket's time-out).
  ~PageScript();
  PageScript(const PageScript&) = delete;
  PageScript& operator=(const PageScript&) = delete;

  // Marks the document complete, brings performance.timing up to `timing`
  // and calls window's "load" listeners; then waits until the instructions
  // they started have been answered, so that what they report has reached
  // the tool. Waits at most `timeout` in all: a listener that never returns
  // or an instruction that is never answered ends it with an error.
  Error FireLoad(const PageTiming& timing, std::chrono::milliseconds timeout);

 private:
  struct Kernel;
  PageScript();

  // Declared in the order they are needed: the host calls the runner and
  // the loop calls the host.
  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<js::EventLoop> loop_;
  std::unique_ptr<bridge::ScriptHost> host_;
};

}  // namespace kestrova::shell
