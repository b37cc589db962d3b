#pragma once
// What the coders share (internal to this module): making one and starting
// it; and for every encoder the output buffer, which goes to the
// destination a whole buffer at a time (a synchronous pipe below hands over
// one buffer per write), the first failure, which every later call
// returns, and the library state, freed on Close.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace kestrova::codec {

// Makes a T from `args` and runs its Start: the coder as a `Base`, or the
// failure of Start.
template <class Base, class T, class... Args>
Result<std::unique_ptr<Base>> Started(Args&&... args) {
  auto coder = std::make_unique<T>(std::forward<Args>(args)...);
  if (Error err = coder->Start()) return err;
  return std::unique_ptr<Base>(std::move(coder));
}

// A fixed buffer in front of a borrowed Writer.
class Output {
 public:
  Output(io::Writer& dst, size_t capacity) : dst_(dst), buf_(capacity) {}

  // Where the library may write next, and how much room is left there.
  uint8_t* next() { return buf_.data() + used_; }
  size_t avail() const { return buf_.size() - used_; }
  // The library wrote `n` bytes at next(); a buffer that is full goes out.
  Error Advance(size_t n);
  // Hands over what is held.
  Error Flush();

 private:
  io::Writer& dst_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// An encoder over a library: Write compresses into the output buffer, Close
// finishes the stream and hands over the rest (the destination stays open).
// The first failure sticks; writing after Close fails with "<name>: write
// after close".
class Encoder : public io::WriteCloser {
 public:
  Error Write(std::string_view data) final;
  Error Close() final;

 protected:
  Encoder(io::Writer& dst, std::string name);
  // Compresses all of `in` into out_.
  virtual Error compress(std::string_view in) = 0;
  // Ends the stream into out_.
  virtual Error finish() = 0;
  // Frees the library's state; live() is false from then on.
  virtual void release() = 0;
  virtual bool live() const = 0;

  Output out_;
  const std::string name_;  // "gzip", "flate", "brotli", "zstd"

 private:
  Error err_;
};

// An Encoder over a library state that `Free` releases; Start fails with
// "<name>: out of memory" when the library could not make the state.
template <class State, auto Free>
class LibEncoder : public Encoder {
 public:
  ~LibEncoder() override { release(); }

 protected:
  LibEncoder(io::Writer& dst, std::string name, State* state) : Encoder(dst, std::move(name)), state_(state) {}
  Error started() const { return state_ ? Error() : Error::New(name_ + ": out of memory"); }
  void release() override {
    if (state_) Free(state_);
    state_ = nullptr;
  }
  bool live() const override { return state_ != nullptr; }

  State* state_;
};

}  // namespace kestrova::codec
