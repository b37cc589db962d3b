// RunJSON on arbitrary bytes, with and without a callback: no crash, no
// hang. One machine serves every input, so stored keys and subscriptions
// carry over and later PUBLISH inputs reach earlier subscribers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/kernel/kernel.h"

namespace {

class EmptyFS : public kestrova::kernel::FS {
 public:
  std::string GETBLOB(std::string_view) override { return "null"; }
  std::string GETLINK(std::string_view) override { return "null"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static EmptyFS fs;
  static std::unique_ptr<kestrova::kernel::VM> vm = [] {
    auto v = kestrova::kernel::New(fs);
    // Bodies never block here; a short wait keeps a regression from hanging.
    v->SetLockTimeoutForTest(std::chrono::milliseconds(500));
    return v;
  }();
  kestrova::kernel::Context ctx = kestrova::kernel::NewContext("fuzz", *vm);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ctx.RunJSON(in);
  // With a callback, SUBSCRIBE registers a subscription that lasts for the
  // life of the process (every later publication reaches it), so their
  // number is capped.
  static int subscriptions = 0;
  if (subscriptions < 64 && in.find("SUBSCRIBE") != std::string_view::npos) {
    kestrova::kernel::Callback cb = [](std::string_view) {};
    if (ctx.RunJSON(in, cb).ok()) ++subscriptions;
  }
  return 0;
}
