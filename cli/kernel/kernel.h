#pragma once
// The kernel: a key-value store of raw JSON values and a publish/subscribe
// hub of named topics, shared by the Player, the kernel script and the
// browser during replay. Every operation is a step: it runs under the
// machine's one lock, advances the step counter `pc` and is logged at debug
// level.
//
// Threads: any thread may call any operation of any Context at any time.
// A subscription's acknowledgement and messages are delivered in steps of
// their own: on a delivery thread of the subscription (SubscribeHere: the
// caller's), or, for a subscription without final, by the publisher right
// inside its PUBLISH step. Either way the callback runs with the machine's
// lock held, so it must only hand its message on (post a job, fill a slot,
// use AfterStep) and must never run a kernel operation itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors/error.h"
#include "base/sync/sync.h"

namespace kestrova::schema {
struct Instruction;
}

namespace kestrova::kernel {

// Receives one raw JSON message of a subscription.
using Callback = std::function<void(std::string_view raw)>;

// For a subscription's callback, which runs inside a step: runs `fn` on the
// delivering thread as soon as that step has released the machine's lock
// (so `fn` may take steps of its own); on a delivery thread, before the next
// message is taken. Publishers that deliver (subscriptions without final)
// run theirs each on its own thread, in no set order: what must keep the
// order of the messages is handed on inside the step. False, with `fn`
// dropped, when not called from a callback.
bool AfterStep(std::function<void()> fn);

// Stored data that steps may read. Implementations return raw JSON: a JSON
// string on success, `null` when the item does not exist or cannot be read.
// Called from any thread, concurrently, without the machine's lock: a read
// may take long, and no step waits for it.
class FS {
 public:
  virtual ~FS() = default;
  // The padded standard Base64 of the blob's whole content as a JSON string.
  virtual std::string GETBLOB(std::string_view id) = 0;
  // The blob identifier that `path` links to, as a JSON string.
  virtual std::string GETLINK(std::string_view path) = 0;
};

// How long a step waits for the machine's lock before it gives up.
inline constexpr std::chrono::seconds kLockTimeout{5};

// Messages a subscriber may hold before delivery. Publications are never
// dropped below this: a burst of concurrent publishers (one per browser
// stream) must all reach the script's "http:backend" subscription.
inline constexpr size_t kSubscriberBacklog = 4096;

class Context;

// The machine's lock: a mutex that can be waited for with a time limit.
// Built on a condition variable because sanitizers do not follow timed
// waits on a plain mutex (pthread_mutex_clocklock).
class StepLock {
 public:
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds d);
  void lock();
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// The machine. Outlives every Context made on it. Destroying it ends every
// delivery thread (without running their final steps) and waits for them.
class VM {
 public:
  explicit VM(FS& fs);
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // The step counter (for tests and logs).
  uint64_t pc() const { return pc_.load(std::memory_order_relaxed); }
  // Registered subscriber queues of `topic` (for tests).
  size_t SubscribersForTest(std::string_view topic);
  void SetLockTimeoutForTest(std::chrono::milliseconds d) { lock_timeout_ = d; }

 private:
  friend class Context;
  struct Subscriber;

  FS& fs_;
  StepLock mu_;
  std::atomic<uint64_t> pc_{0};                    // written only with mu_ held
  // Values are shared, never changed: a reply copies one after its step,
  // so a large value does not keep the lock for its copy.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> kv_;  // guarded by mu_
  std::unordered_map<std::string, std::vector<std::shared_ptr<Subscriber>>> ch_;  // guarded by mu_
  sync::TaskGroup tasks_;  // delivery threads still running, and work delivering here
  std::atomic<std::chrono::milliseconds> lock_timeout_{kLockTimeout};
};

// Makes a machine over `fs`, which must outlive it.
std::unique_ptr<VM> New(FS& fs);

// The raw JSON reply of an instruction run from its JSON form: text made
// for it, or a stored value shared with the machine, so that a GET of the
// exchanges hands their text over without copying it.
class Reply {
 public:
  Reply() = default;
  Reply(std::string text) : text_(std::move(text)) {}
  explicit Reply(std::shared_ptr<const std::string> shared) : shared_(std::move(shared)) {}

  std::string_view view() const { return shared_ ? std::string_view(*shared_) : std::string_view(text_); }
  friend bool operator==(const Reply& a, std::string_view b) { return a.view() == b; }
  // Whether the reply is the very value `v` (not a copy of it).
  bool Shares(const std::shared_ptr<const std::string>& v) const { return shared_ && shared_ == v; }

 private:
  std::string text_;
  std::shared_ptr<const std::string> shared_;
};

// A named handle on a machine; the name only labels logs. Cheap to copy.
//
// Every operation returns a raw JSON reply. The only failure of a direct
// operation is the lock time-out ("<label>: lock timeout"): the step then
// did not run, and the caller decides what that means for it.
class Context {
 public:
  Context(std::string name, VM& vm) : name_(std::move(name)), vm_(&vm) {}

  const std::string& name() const { return name_; }

  // The stored value, or `null`. A zero-length value replies zero bytes.
  Result<std::string> GET(std::string_view key) const;
  // Stores `value` as given (never re-encoded); replies `null`.
  Result<std::string> SET(std::string_view key, std::string value) const;
  // The same for a value the caller keeps too (it must not change).
  Result<std::string> SET(std::string_view key, std::shared_ptr<const std::string> value) const;
  // Hands `data` to every subscriber of `topic`; replies how many took it
  // as a bare JSON number.
  Result<std::string> PUBLISH(std::string_view topic, std::string data) const;
  // Starts a subscription and replies its identifier as a JSON string. The
  // reply comes before the subscription is registered: `fn` first receives
  // `null` once it is (the acknowledgement), then every message published to
  // `topic` after that, in publish order, until `final` fires. With `final`
  // already fired, nothing is registered and `fn` is never called. Without
  // `final` the subscription lasts as long as the machine, and `fn` takes
  // each message on the publishing thread, inside its PUBLISH.
  Result<std::string> SUBSCRIBE(std::optional<sync::Signal> final, std::string_view topic,
                                Callback fn) const;
  // SUBSCRIBE for a caller that would only wait for its messages anyway (a
  // browser stream waiting for the script's answer): the delivery runs on
  // the calling thread instead of a thread of its own. After the step that
  // makes the identifier, the caller takes the acknowledgement and dispatch
  // steps itself until `final` fires (`fn` may fire it) or `until` passes,
  // then the final step, and only then returns the identifier. The steps,
  // their labels and their order are those of SUBSCRIBE.
  Result<std::string> SubscribeHere(sync::Signal final, std::string_view topic, Callback fn,
                                    std::chrono::steady_clock::time_point until) const;
  Result<std::string> GETBLOB(std::string_view id) const;
  Result<std::string> GETLINK(std::string_view path) const;

  // Runs one instruction given as JSON: {"op": "GET", "args": {"key": ...}}.
  // `extra` is the callback of SUBSCRIBE and may be empty.
  Result<Reply> RunJSON(std::string_view data, Callback extra = nullptr) const;
  // RunJSON on the caller's thread, but only when that cannot wait: the
  // machine's lock is free at once and the op does not read the archive.
  // nullopt when nothing ran (`extra` is then left to the caller).
  std::optional<Result<Reply>> TryRunJSON(std::string_view data, Callback& extra) const;

 private:
  template <class Label, class Body>
  Result<std::string> step(std::string_view op, const Label& label, const Body& body) const;
  template <class Label, class Body>
  void stepUntilDone(std::string_view op, const Label& label, const Body& body) const;
  template <class Label>
  bool lock(std::string_view op, const Label& label) const;
  using Deadline = std::chrono::steady_clock::time_point;
  Result<std::string> subscribe(sync::Signal final, std::string_view topic, Callback fn,
                                std::optional<Deadline> here, bool direct) const;
  void deliver(std::shared_ptr<VM::Subscriber> sub, sync::Signal final, std::string id,
               std::string topic, uint64_t init, Callback fn, std::optional<Deadline> until,
               bool direct) const;
  void dispatchHere(VM::Subscriber& sub, std::string_view data) const;
  static Result<schema::Instruction> parseInstruction(std::string_view data);
  Result<Reply> runInstruction(Result<schema::Instruction> ins, Callback extra) const;
  // GET, the value shared rather than copied.
  Result<Reply> get(std::string_view key) const;
  static void logStep(uint64_t pc, std::string_view ctx, std::string_view op, std::string label);

  std::string name_;
  VM* vm_;
};

inline Context NewContext(std::string name, VM& vm) { return Context(std::move(name), vm); }

}  // namespace kestrova::kernel
