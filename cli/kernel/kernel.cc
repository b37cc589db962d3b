#include "cli/kernel/kernel.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "cli/logging/log.h"
#include "cli/schema/id.h"
#include "cli/schema/message.h"

namespace kestrova::kernel {

// A subscriber queue. PUBLISH appends with the machine's lock held; the
// delivery thread takes messages without it, so the queue has its own lock.
struct VM::Subscriber {
  // A subscription without final takes its publications inside the
  // publishing step (see PUBLISH); set by its acknowledgement step.
  Callback direct;
  std::string ctx, id, topic;  // the labels of its dispatch steps
  uint64_t dispatched = 0;     // guarded by the machine's lock

  std::mutex mu;
  std::deque<std::string> q;  // guarded by mu
  sync::Signal ready;         // guarded by mu; fired when q becomes non-empty
  bool closed = false;        // guarded by mu

  // Never waits: PUBLISH must not block on a slow subscriber. The delivery
  // thread is woken once the publishing step is over.
  bool Offer(std::string msg) {
    sync::Signal wake;
    {
      std::lock_guard lk(mu);
      if (closed || q.size() >= kSubscriberBacklog) return false;
      q.push_back(std::move(msg));
      wake = ready;
    }
    if (!AfterStep([wake] { wake.Fire(); })) wake.Fire();
    return true;
  }
  // The next message, or nullopt with `wake` set to the signal to wait on.
  std::optional<std::string> Take(sync::Signal& wake) {
    std::lock_guard lk(mu);
    if (!q.empty()) {
      std::string m = std::move(q.front());
      q.pop_front();
      return m;
    }
    if (ready.Fired() && !closed) ready = sync::Signal();
    wake = ready;
    return std::nullopt;
  }
  // Drops what is queued and refuses more; a delivery thread waiting for
  // the next message wakes.
  void Close() {
    sync::Signal wake;
    {
      std::lock_guard lk(mu);
      closed = true;
      q.clear();
      wake = ready;
    }
    wake.Fire();
  }
};

bool StepLock::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool StepLock::try_lock_for(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, d, [&] { return !held_; })) return false;
  held_ = true;
  return true;
}

void StepLock::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !held_; });
  held_ = true;
}

void StepLock::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  // One waiter is enough: whoever wakes re-checks `held_` under mu_, also
  // when its wait has just timed out, so a free lock is never left unseen.
  cv_.notify_one();
}

VM::VM(FS& fs) : fs_(fs) {}

VM::~VM() {
  // Delivery threads see the abort at their next step or message; those
  // waiting for a message are woken through their queue, so that none of
  // them has to wait on one signal shared by all.
  tasks_.Abort();
  mu_.lock();
  for (auto& [topic, subs] : ch_)
    for (auto& sub : subs) sub->Close();
  mu_.unlock();
  tasks_.Wait();
}

size_t VM::SubscribersForTest(std::string_view topic) {
  std::lock_guard lk(mu_);
  auto it = ch_.find(std::string(topic));
  return it == ch_.end() ? 0 : it->second.size();
}

std::unique_ptr<VM> New(FS& fs) { return std::make_unique<VM>(fs); }

namespace {

std::string quoteJSONString(std::string_view s) {
  // Identifiers are ASCII letters, digits and "_", so no escaping is needed.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// The machine whose lock this thread took ahead of its next step (TryRunJSON).
thread_local const VM* t_taken = nullptr;
// Where the running step keeps what is to run after it (AfterStep).
thread_local std::vector<std::function<void()>>* t_after = nullptr;

// Collects what a step leaves for after it: while one is alive, AfterStep
// on this thread adds to it; Run calls the functions in order.
class After {
 public:
  After() : outer_(t_after) {}
  ~After() { t_after = outer_; }
  void Begin() { t_after = &fns_; }
  void End() { t_after = outer_; }
  void Run() {
    for (auto& fn : fns_) fn();
  }

 private:
  std::vector<std::function<void()>> fns_;
  std::vector<std::function<void()>>* outer_;
};

}  // namespace

bool AfterStep(std::function<void()> fn) {
  if (!t_after) return false;
  t_after->push_back(std::move(fn));
  return true;
}

// Takes the machine's lock, waiting at most kLockTimeout, then counts and
// logs the step. On false the lock is not held.
template <class Label>
bool Context::lock(std::string_view op, const Label& label) const {
  if (t_taken == vm_) {
    t_taken = nullptr;
  } else if (!vm_->mu_.try_lock() && !vm_->mu_.try_lock_for(vm_->lock_timeout_.load())) {
    return false;
  }
  uint64_t pc = vm_->pc_.load(std::memory_order_relaxed) + 1;
  vm_->pc_.store(pc, std::memory_order_relaxed);
  if (logging::DebugEnabled()) logStep(pc, name_, op, label());
  return true;
}

void Context::logStep(uint64_t pc, std::string_view ctx, std::string_view op, std::string label) {
  logging::Debug("running VM instruction",
                 {{"pc", pc}, {"ctx", ctx}, {"op", op}, {"debug", std::move(label)}});
}

// The dispatch step of a subscription without final, taken inside the
// publishing step that holds the lock already: counted and logged as a
// step of its own, right after it.
void Context::dispatchHere(VM::Subscriber& sub, std::string_view data) const {
  uint64_t pc = vm_->pc_.load(std::memory_order_relaxed) + 1;
  vm_->pc_.store(pc, std::memory_order_relaxed);
  ++sub.dispatched;
  if (logging::DebugEnabled()) {
    logStep(pc, sub.ctx, "SUBSCRIBE",
            sub.id + ":dispatch=" + std::to_string(sub.dispatched) + ":" + sub.topic);
  }
  sub.direct(data);
}

// A step's records are written, and the wake-ups and tasks it left for
// after it are done, once the lock is released: whoever they wake does not
// find the lock still taken.
template <class Label, class Body>
Result<std::string> Context::step(std::string_view op, const Label& label, const Body& body) const {
  After after;
  Result<std::string> reply = std::string();
  {
    logging::Held held;
    if (!lock(op, label)) {
      Error err = Error::New(label() + ": lock timeout");
      logging::Error("kernel step failed", {{"ctx", name_}, {"op", op}, {"err", err}});
      return err;
    }
    std::lock_guard lk(vm_->mu_, std::adopt_lock);
    after.Begin();
    reply = body();
    after.End();
  }
  after.Run();
  return reply;
}

// For the steps of a delivery thread: it holds nothing while it waits, and
// giving a step up would break the subscription's bookkeeping (a queue left
// registered forever), so it keeps waiting and says so.
template <class Label, class Body>
void Context::stepUntilDone(std::string_view op, const Label& label, const Body& body) const {
  After after;
  {
    logging::Held held;
    while (!lock(op, label)) {
      logging::Error("kernel step still waiting for the lock",
                     {{"ctx", name_}, {"op", op}, {"err", Error::New(label() + ": lock timeout")}});
    }
    std::lock_guard lk(vm_->mu_, std::adopt_lock);
    after.Begin();
    body();
    after.End();
  }
  after.Run();
}

std::optional<Result<Reply>> Context::TryRunJSON(std::string_view data, Callback& extra) const {
  // Blobs and links come from the archive, which may take a while.
  Result<schema::Instruction> ins = parseInstruction(data);
  if (ins.ok() && (ins->Op == "GETBLOB" || ins->Op == "GETLINK")) return std::nullopt;
  logging::Held held;  // the records are written once the lock is free again
  if (!vm_->mu_.try_lock()) return std::nullopt;
  // The step of the instruction finds the lock taken for it; an instruction
  // that fails before its step leaves it here.
  t_taken = vm_;
  Result<Reply> reply = runInstruction(std::move(ins), std::move(extra));
  if (t_taken == vm_) {
    t_taken = nullptr;
    vm_->mu_.unlock();
  }
  return reply;
}

Result<std::string> Context::GET(std::string_view key) const {
  Result<Reply> reply = get(key);
  if (!reply.ok()) return reply.error();
  return std::string(reply->view());  // copied with the lock free again
}

Result<Reply> Context::get(std::string_view key) const {
  std::shared_ptr<const std::string> value;
  Result<std::string> reply = step("GET", [&] { return std::string(key); }, [&]() -> std::string {
    auto it = vm_->kv_.find(std::string(key));
    if (it == vm_->kv_.end()) return "null";
    value = it->second;
    return std::string();
  });
  if (!reply.ok()) return reply.error();
  if (!value) return Reply(std::move(*reply));
  return Reply(std::move(value));
}

Result<std::string> Context::SET(std::string_view key, std::string value) const {
  return SET(key, std::make_shared<const std::string>(std::move(value)));
}

Result<std::string> Context::SET(std::string_view key, std::shared_ptr<const std::string> value) const {
  return step("SET", [&] { return std::string(key); }, [&]() -> std::string {
    vm_->kv_.insert_or_assign(std::string(key), std::move(value));
    return "null";
  });
}

Result<std::string> Context::PUBLISH(std::string_view topic, std::string data) const {
  return step("PUBLISH", [&] { return std::string(topic); }, [&]() -> std::string {
    auto it = vm_->ch_.find(std::string(topic));
    if (it == vm_->ch_.end()) return "0";
    size_t n = 0;
    for (auto& sub : it->second) {
      if (sub->direct) {
        dispatchHere(*sub, data);
        ++n;
      } else if (sub->Offer(data)) {
        ++n;
      } else {
        logging::Warn("subscriber backlog full: message dropped",
                      {{"ctx", name_}, {"topic", topic}, {"backlog", kSubscriberBacklog}});
      }
    }
    return std::to_string(n);
  });
}

// The archive is read before the step: a large blob must not keep every
// other handle waiting on the lock (a step gives up after 5 seconds).
Result<std::string> Context::GETBLOB(std::string_view id) const {
  std::string blob = vm_->fs_.GETBLOB(id);
  return step("GETBLOB", [&] { return std::string(id); },
              [&]() -> std::string { return std::move(blob); });
}

Result<std::string> Context::GETLINK(std::string_view path) const {
  std::string link = vm_->fs_.GETLINK(path);
  return step("GETLINK", [&] { return std::string(path); },
              [&]() -> std::string { return std::move(link); });
}

Result<std::string> Context::SUBSCRIBE(std::optional<sync::Signal> final, std::string_view topic,
                                       Callback fn) const {
  // Without final nothing can end the subscription but the machine's end:
  // it needs no thread once acknowledged (see PUBLISH).
  return subscribe(final ? *final : sync::Signal(), topic, std::move(fn), std::nullopt, !final);
}

Result<std::string> Context::SubscribeHere(sync::Signal final, std::string_view topic, Callback fn,
                                           std::chrono::steady_clock::time_point until) const {
  return subscribe(std::move(final), topic, std::move(fn), until, false);
}

Result<std::string> Context::subscribe(sync::Signal fin, std::string_view topic, Callback fn,
                                       std::optional<Deadline> here, bool direct) const {
  std::string id = schema::NewID("sub");
  auto sub = std::make_shared<VM::Subscriber>();
  std::string t(topic);
  sync::TaskGroup* tasks = &vm_->tasks_;
  uint64_t init = 0;
  Result<std::string> reply = step(
      "SUBSCRIBE", [&] { return id + ":init:" + t; },
      [&]() -> std::string {
        tasks->Add();  // done when its delivery ends
        init = vm_->pc_.load(std::memory_order_relaxed);
        if (!here) {
          Context self = *this;
          AfterStep([self, tasks, sub, fin, id, t, init, fn = std::move(fn), direct]() mutable {
            Error e = sync::Go([self, tasks, sub, fin, id, t, init, fn = std::move(fn), direct]() mutable {
              self.deliver(std::move(sub), std::move(fin), std::move(id), std::move(t), init,
                           std::move(fn), std::nullopt, direct);
              tasks->Done();
            });
            if (e) {
              // Never acknowledged, the subscription receives nothing.
              logging::Error("failed to start subscription", {{"sub", id}, {"err", e}});
              tasks->Done();
            }
          });
        }
        return quoteJSONString(id);
      });
  if (!here || !reply.ok()) return reply;
  deliver(std::move(sub), std::move(fin), id, std::move(t), init, std::move(fn), here, false);
  tasks->Done();
  return reply;
}

// The delivery of one subscription: ack, dispatches, final. `init`, `ack`
// and `fin` are the pc of those steps; they only appear in the fault text
// of a final step that cannot find its queue. With `until`, the time after
// which no more messages are waited for; with `direct`, only the
// acknowledgement: publishers hand the messages over themselves.
void Context::deliver(std::shared_ptr<VM::Subscriber> sub, sync::Signal final, std::string id,
                      std::string topic, uint64_t init, Callback fn,
                      std::optional<Deadline> until, bool direct) const {
  uint64_t ack = 0, fin = 0;
  const sync::TaskGroup& tasks = vm_->tasks_;
  bool registered = false;
  stepUntilDone("SUBSCRIBE", [&] { return id + ":ack:" + topic; }, [&] {
    if (final.Fired() || tasks.Aborted()) return;
    ack = vm_->pc_.load(std::memory_order_relaxed);
    if (direct) {
      sub->direct = fn;
      sub->ctx = name_;
      sub->id = id;
      sub->topic = topic;
    }
    vm_->ch_[topic].push_back(sub);
    registered = true;
    fn("null");
  });
  if (!registered || direct) return;

  uint64_t dispatch = 1;
  for (;;) {
    if (final.Fired() || tasks.Aborted()) break;
    sync::Signal wake;
    std::optional<std::string> msg = sub->Take(wake);
    if (!msg) {
      if (!until) {
        sync::Signal::WaitAny({wake, final});  // a shutdown closes the queue
        continue;
      }
      auto left = *until - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero() || sync::Signal::WaitAny({wake, final}, left) < 0) break;
      continue;
    }
    stepUntilDone(
        "SUBSCRIBE", [&] { return id + ":dispatch=" + std::to_string(dispatch) + ":" + topic; },
        [&] { fn(*msg); });
    ++dispatch;
  }
  if (tasks.Aborted() && !final.Fired()) return;  // the machine is going away

  stepUntilDone(
      "SUBSCRIBE", [&] { return id + ":final=" + std::to_string(dispatch) + ":" + topic; },
      [&] {
        fin = vm_->pc_.load(std::memory_order_relaxed);
        auto it = vm_->ch_.find(topic);
        size_t n = it == vm_->ch_.end() ? 0 : it->second.size();
        if (it != vm_->ch_.end()) {
          auto& list = it->second;
          for (auto e = list.begin(); e != list.end(); ++e) {
            if (*e != sub) continue;
            list.erase(e);
            if (list.empty()) vm_->ch_.erase(it);
            sub->Close();
            return;
          }
        }
        // Cannot happen while the bookkeeping above holds: stop with the
        // counters that show when the subscription was made and ended.
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "subscriber channel not found: len(vm.ch[%s])=%zu: init=%llu, ack=%llu, "
                      "final=%llu",
                      Quote(topic).c_str(), n, static_cast<unsigned long long>(init),
                      static_cast<unsigned long long>(ack), static_cast<unsigned long long>(fin));
        logging::Error(buf);
        std::fprintf(stderr, "%s\n", buf);
        std::abort();
      });
}

}  // namespace kestrova::kernel
