#include "cli/bridge/rwc.h"

#include <optional>

#include "base/sync/sync.h"

namespace kestrova::bridge {

Error rwc::Close() {
  std::vector<Error> errs;
  for (const auto& fn : c_) errs.push_back(fn ? fn() : Error());
  return Join(std::move(errs));
}

Error closer::Close() {
  std::vector<Error> errs;
  for (size_t i = 0; i < fn_.size(); ++i) {
    if (!fn_[i]) continue;
    if (Error e = fn_[i]()) errs.push_back(Wrap(e, "fn[" + std::to_string(i) + "]"));
  }
  if (errs.empty()) return {};
  return Wrap(Join(std::move(errs)), "closer");
}

namespace {

// Copies src into dst; when it ends, closes dst (and, after a real failure,
// src as well) and returns the failure worth reporting.
Error relay(io::ReadWriteCloser& src, io::ReadWriteCloser& dst, std::string_view name) {
  Result<int64_t> n = io::Copy(dst, src, kRelayBufferSize);
  if (!n.ok() && !Contains(n.error(), ErrNetClosed().message())) {
    Error err = Wrap(n.error(), name);
    (void)src.Close();
    (void)dst.Close();
    return err;
  }
  (void)dst.Close();
  return {};
}

}  // namespace

Error bidi(io::ReadWriteCloser& down, io::ReadWriteCloser& up) {
  if (auto* answerer = dynamic_cast<Answerer*>(&up)) {
    Error err = answerer->Answer(down);
    (void)down.Close();
    (void)up.Close();
    if (!err || Contains(err, ErrNetClosed().message())) return {};
    return Wrap(err, "copy up->down");
  }
  // Each copy posts its outcome to a queue with room for both, so neither
  // ever waits on the other to hand its result over.
  sync::Queue<Error> outcomes(2);
  sync::Task down_up([&] { outcomes.TryPush(relay(down, up, "copy down->up")); });
  outcomes.TryPush(relay(up, down, "copy up->down"));
  down_up.join();
  std::vector<Error> errs;
  while (auto e = outcomes.TryPop()) errs.push_back(std::move(*e));
  return Join(std::move(errs));
}

}  // namespace kestrova::bridge
