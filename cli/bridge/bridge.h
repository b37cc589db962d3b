#pragma once
// The face a browser instance sees of whatever serves it (the Recorder in
// record mode, the Player in replay mode).

#include <string>

#include "base/errors/error.h"
#include "base/sync/sync.h"

namespace kestrova::bridge {

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Shuts the bridge down, its control channel included.
  virtual Error Close() = 0;
  // Fires at most once: when Close runs, or earlier when the bridge itself
  // decides the session is over.
  virtual sync::Signal Done() = 0;
  // The control socket's path ("/tmp/control.sock").
  virtual std::string Socket() = 0;
};

}  // namespace kestrova::bridge
