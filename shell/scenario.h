#pragma once
// The steps a test makes the stand-in browser take, read from a JSON list:
//   {"visit": url}                       load a page and what it links
//   {"post": url, "body": text, "content_type": text}
//                                        submit a form (a POST navigation)
//   {"wait_ms": n}                       pause, ended early by SIGINT
//   {"screenshot": true}                 send a screenshot.create event
//   {"kernel": {...instruction...}}      send a kernel message
//   {"event": {...event...}}             send an event as given
//   {"finalize": true}                   send a finalize event
//   {"exit": code}                       exit at once with that status

#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/json/json.h"

namespace kestrova::shell {

struct Step {
  enum class Kind { kVisit, kPost, kWait, kScreenshot, kKernel, kEvent, kFinalize, kExit };
  Kind kind;
  std::string url;           // visit, post
  std::string body;          // post
  std::string content_type;  // post
  int64_t number = 0;        // wait_ms, exit
  json::Value payload;       // kernel instruction, event
};

// Errors name the step: "step 2: unknown step".
Result<std::vector<Step>> ParseScenario(std::string_view text);

}  // namespace kestrova::shell
