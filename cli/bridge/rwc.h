#pragma once
// Small byte-stream building blocks shared by both delegates: a stream
// assembled from parts (rwc), a list of close functions (closer) and the
// two-way relay between the browser and upstream (bidi).

#include <functional>
#include <memory>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::bridge {

using CloseFn = std::function<Error()>;

// Reads from `r`, writes to `w`; Close runs every function of `c` in order,
// never stopping at a failure, and returns their errors combined. Close may
// run again (it runs the whole list again), and may run concurrently with
// Read and Write, so the close functions must tolerate both. `r` and `w`
// may be the same object.
class rwc final : public io::ReadWriteCloser {
 public:
  rwc(std::shared_ptr<io::Reader> r, std::shared_ptr<io::Writer> w, std::vector<CloseFn> c)
      : r_(std::move(r)), w_(std::move(w)), c_(std::move(c)) {}
  Result<size_t> Read(std::span<char> buf) override { return r_->Read(buf); }
  Error Write(std::string_view data) override { return w_->Write(data); }
  Error Close() override;

 private:
  const std::shared_ptr<io::Reader> r_;
  const std::shared_ptr<io::Writer> w_;
  const std::vector<CloseFn> c_;
};

// Calls every function in order; a failure at index i reads "fn[i]: <err>",
// and any failures together come back as "closer: <combined>".
class closer final : public io::Closer {
 public:
  explicit closer(std::vector<CloseFn> fn) : fn_(std::move(fn)) {}
  Error Close() override;

 private:
  const std::vector<CloseFn> fn_;
};

// An upstream that answers the browser by itself (a replayed response):
// the relay hands it the browser's connection, to read the request from
// and write the answer into on the relay's own thread, instead of copying
// both ways between them.
class Answerer {
 public:
  virtual ~Answerer() = default;
  // Serves `down` until the answer has ended; fails only with the errors of
  // writing to `down`. Called at most once.
  virtual Error Answer(io::ReadWriteCloser& down) = 0;
};

// Copies down->up and up->down at the same time until both directions have
// ended; each side is closed when the copy into it ends, so an upstream that
// finishes closes the browser's connection and a browser that ends its
// sending side closes the upstream. A copy that ends because the other
// direction already closed its source ("use of closed network connection")
// is not a failure. Returns the failures of both directions combined.
// Both streams must tolerate Close from either copy thread, twice.
// An upstream that is an Answerer answers `down` instead, after which both
// are closed; its failure reads as the up->down copy's would.
Error bidi(io::ReadWriteCloser& down, io::ReadWriteCloser& up);

// Size of each direction's relay buffer.
inline constexpr size_t kRelayBufferSize = 256 * 1024;

}  // namespace kestrova::bridge
