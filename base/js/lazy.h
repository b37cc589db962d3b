#pragma once
// JSON.parse for the large arrays the host hands to scripts.
//
// A script that receives the host's array of records as text parses it
// whole with JSON.parse, which makes every object of every record before
// the script looks at one. LazyArrays replaces JSON.parse with a function
// that, for the very string the host made (no reviver), returns a real
// array at once whose elements are objects read from their text only when
// the script first looks into them, one member at a time. Every other call
// goes to the engine's own JSON.parse.
//
// What a script can observe stays as it was: the same values, keys in the
// same order, the same property attributes, the same results of changing,
// adding, deleting or freezing properties. Each element is a proxy to an
// ordinary object that takes the members as they are read.
//
// Every function here runs on the loop thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <jsapi.h>

#include "base/errors/error.h"

namespace kestrova::js {

// A JSON array text made by the host, and where each element lies in it
// (byte offsets and lengths).
struct ArrayText {
  std::shared_ptr<const std::string> text;
  std::vector<std::pair<size_t, size_t>> spans;
};

class LazyArrays {
 public:
  // Puts the replacement on the global JSON object. This object must
  // outlive the loop.
  Error Install(JSContext* cx);

  // The string of `a`'s text, remembered until JSON.parse takes it. A text
  // that is not ASCII gets a plain string, parsed in full as before.
  JSString* NewString(JSContext* cx, std::shared_ptr<const ArrayText> a);

  // How many strings JSON.parse has not taken yet.
  size_t Untaken() const { return handed_.size(); }

  struct Handed {
    uint64_t string;  // kept by the loop
    std::shared_ptr<const ArrayText> array;
  };

 private:
  static bool parseNative(JSContext* cx, unsigned argc, JS::Value* vp);

  uint64_t engine_parse_ = 0;  // the engine's JSON.parse, kept
  std::vector<Handed> handed_;
};

}  // namespace kestrova::js
