#include "cli/bridge/control.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/json/json.h"
#include "cli/bridge/rwc.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/schema/message.h"

namespace kestrova::bridge {

// Counts the threads of a control and remembers how to end each live
// connection and relay, so that destroying the control never leaves a
// thread behind that uses it or its delegate. Locked internally; abort
// actions run without the lock.
class tracker {
 public:
  tracker() : s_(std::make_shared<State>()) {}

  // Runs fn on a thread of its own, counted until fn has returned and
  // everything it captured is gone.
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lk(s_->mu);
      ++s_->running;
    }
    sync::Go([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;
      std::lock_guard lk(s->mu);
      if (--s->running == 0) s->cv.notify_all();
    });
  }

  // Registers how to end something live. After Shutdown began, the action
  // runs at once instead.
  uint64_t Add(std::function<void()> abort) {
    {
      std::lock_guard lk(s_->mu);
      if (!s_->stopping) {
        uint64_t id = s_->next++;
        s_->live.emplace(id, std::move(abort));
        return id;
      }
    }
    abort();
    return 0;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(s_->mu);
    s_->live.erase(id);
  }

  // Ends everything live and waits for every thread.
  void ShutdownAndWait() {
    std::map<uint64_t, std::function<void()>> live;
    {
      std::lock_guard lk(s_->mu);
      s_->stopping = true;
      live.swap(s_->live);
    }
    for (auto& [id, abort] : live) abort();
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;                                   // guarded by mu
    bool stopping = false;                             // guarded by mu
    uint64_t next = 1;                                 // guarded by mu
    std::map<uint64_t, std::function<void()>> live;    // guarded by mu
  };
  std::shared_ptr<State> s_;
};

namespace {

using namespace std::chrono_literals;

constexpr sync::Duration kDataAcceptLimit = 10s;

std::mutex g_test_mu;
std::string g_base;           // guarded by g_test_mu; "" means /tmp
sync::Duration g_limit{0};    // guarded by g_test_mu; zero means kDataAcceptLimit

std::string controlBase() {
  std::lock_guard lk(g_test_mu);
  return g_base.empty() ? "/tmp" : g_base;
}
sync::Duration dataAcceptLimit() {
  std::lock_guard lk(g_test_mu);
  return g_limit == sync::Duration::zero() ? kDataAcceptLimit : g_limit;
}

// ---- Decoding the browser's messages --------------------------------------

bool isNull(std::string_view raw) { return raw.empty() || raw == "null"; }

Result<schema::Event> decodeEventData(std::string_view data) {
  // A null event would reach the delegate as an empty record; refuse it.
  if (isNull(data)) return Wrap(Error::New("event is null"), "decode data");
  auto ev = schema::Event::Parse(data);
  if (!ev.ok()) return Wrap(ev.error(), "decode data");
  return std::move(ev.value());
}

Result<schema::Manifest> decodeStreamData(std::string_view data) {
  if (isNull(data)) return Wrap(Error::New("stream is null"), "decode data");
  Result<schema::Stream> st = schema::Stream::Parse(data);
  if (!st.ok()) return Wrap(st.error(), "decode data");
  if (!st->Manifest) return Wrap(Error::New("stream has no manifest"), "decode data");
  return std::move(*st->Manifest);
}

// A live relay: what to close to end it early.
struct relayState {
  std::shared_ptr<net::Listener> listener;
  std::shared_ptr<io::ReadWriteCloser> up;
  std::mutex mu;
  std::shared_ptr<net::Conn> down;  // guarded by mu
  bool aborted = false;             // guarded by mu

  // Hands the accepted connection over; false when the relay was aborted.
  bool setDown(std::shared_ptr<net::Conn> c) {
    std::lock_guard lk(mu);
    down = std::move(c);
    return !aborted;
  }
  void abort() {
    std::shared_ptr<net::Conn> d;
    {
      std::lock_guard lk(mu);
      aborted = true;
      d = down;
    }
    (void)listener->Close();
    if (d) (void)d->Close();
    (void)up->Close();
  }
};

}  // namespace

void SetControlBaseForTest(std::string base) {
  std::lock_guard lk(g_test_mu);
  g_base = std::move(base);
}

void SetDataAcceptLimitForTest(sync::Duration limit) {
  std::lock_guard lk(g_test_mu);
  g_limit = limit;
}

Result<std::unique_ptr<control>> newControl(delegate& d) {
  const std::string base = controlBase();
  std::string dir = base + "/kestrova-control-XXXXXX";
  // mkdtemp makes the directory 0700: only this user reaches the data sockets.
  if (!::mkdtemp(dir.data())) return Wrap(PathError("mkdir", dir, errno), "mkdir");
  const std::string socket_path = base + "/control.sock";
  // Whoever held the path before (an earlier session) gives it up.
  ::unlink(socket_path.c_str());
  auto ln = net::ListenUnix(socket_path, 0600);
  if (!ln.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return Wrap(ln.error(), "listen");
  }
  std::unique_ptr<control> c(
      new control(d, std::move(dir), socket_path, std::shared_ptr<net::Listener>(std::move(*ln))));
  c->tracker_->Go([p = c.get()] { p->acceptLoop(); });
  return c;
}

control::control(delegate& d, std::string dir, std::string socket_path,
                 std::shared_ptr<net::Listener> listener)
    : delegate_(d), dir_(std::move(dir)), socket_path_(std::move(socket_path)),
      listener_(std::move(listener)), tracker_(std::make_unique<tracker>()) {}

control::~control() {
  if (!closed_.load()) (void)Close();
  tracker_->ShutdownAndWait();
}

Error control::Close() {
  closed_.store(true);
  Error err = listener_->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  return err;
}

// Connections are taken by a few threads that all wait in Accept: the one
// that gets a connection serves it itself, so a message is not handed from
// one thread to another before it is read. Before serving it makes sure
// another one waits (starting it when none is left); after serving it waits
// again, unless enough others already do.
void control::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) return;  // the listener was closed
    if (waiting_.fetch_sub(1) == 1) {
      waiting_.fetch_add(1);
      tracker_->Go([this] { acceptLoop(); });
    }
    serve(std::shared_ptr<net::Conn>(std::move(*c)));
    if (waiting_.fetch_add(1) >= kSpareAcceptors) {
      waiting_.fetch_sub(1);
      return;
    }
  }
}

void control::serve(std::shared_ptr<net::Conn> conn) {
  std::function<void()> then;
  uint64_t id = tracker_->Add([conn] { (void)conn->Close(); });
  // The socket file is 0600 already; the credential check also covers a
  // file mode loosened behind our back and peers that inherited a socket.
  Result<uint32_t> uid = conn->PeerUid();
  if (!uid.ok() || *uid != euid_) {
    logging::Warn("refused control connection",
                  {{"uid", uid.ok() ? std::to_string(*uid) : std::string("unknown")},
                   {"err", uid.ok() ? Error() : uid.error()}});
  } else if (Error err = handleMessage(*conn, *conn, then)) {
    logging::Error("failed to handle control connection", {{"err", err}});
  }
  (void)conn->Close();
  tracker_->Remove(id);
  // A stream's relay goes on on this thread, counted as it.
  if (then) then();
}

Error control::handleMessage(io::Writer& w, io::Reader& r, std::function<void()>& then) {
  json::Decoder dec(r);
  Result<std::string> raw = dec.NextRaw();
  if (!raw.ok()) return Wrap(raw.error(), "decode message");
  Result<schema::Message> msg = schema::Message::Parse(*raw);
  if (!msg.ok()) return Wrap(msg.error(), "decode message");
  const std::string& type = msg->Type;
  logging::Debug("handling control message", {{"type", type}});

  Result<std::optional<std::string>> result = std::optional<std::string>();
  if (type == "event") {
    result = handleEvent(msg->Data);
  } else if (type == "stream") {
    result = handleStream(msg->Data, then);
  } else if (type == "kernel") {
    Result<std::string> reply = delegate_.handleKernel(msg->Data, nullptr);
    if (reply.ok()) {
      result = std::optional<std::string>(reply->empty() ? "null" : std::move(reply.value()));
    } else {
      result = reply.error();
    }
  } else if (type == "init_browser") {
    Result<std::string> reply = delegate_.handleInitBrowser();
    if (reply.ok()) {
      result = std::optional<std::string>(std::move(reply.value()));
    } else {
      result = reply.error();
    }
  } else {
    result = Error::New("unknown message type");
  }

  if (!result.ok()) {
    logging::Error("error in handling control message", {{"type", type}, {"err", result.error()}});
    json::Writer reply;
    reply.BeginObject().Key("error").String(Wrap(result.error(), "handle " + type).message()).EndObject();
    (void)w.Write(reply.Take() + "\n");  // the browser may be gone; nothing more to do
    return {};
  }
  if (!result->has_value()) return {};
  json::Writer reply;
  reply.BeginObject().Key("result").Raw(**result).EndObject();
  if (reply.error()) return Wrap(reply.error(), "encode result");
  if (Error e = w.Write(reply.Take() + "\n")) return Wrap(e, "encode result");
  return {};
}

Result<std::optional<std::string>> control::handleEvent(std::string_view data) {
  Result<schema::Event> ev = decodeEventData(data);
  if (!ev.ok()) return ev.error();
  if (Error e = delegate_.handleEvent(std::move(ev.value()))) return Wrap(e, "delegate");
  return std::optional<std::string>();
}

Result<std::optional<std::string>> control::handleStream(std::string_view data,
                                                         std::function<void()>& then) {
  Result<schema::Manifest> manifest = decodeStreamData(data);
  if (!manifest.ok()) return manifest.error();
  Result<StreamResult> res = delegate_.handleStream(std::move(manifest.value()));
  if (!res.ok()) return Wrap(res.error(), "delegate");
  std::shared_ptr<io::ReadWriteCloser> up(std::move(res->upstream));
  if (!res->exchange) {
    // Declined. An upstream handed over anyway is ours, so it is closed.
    if (up) (void)up->Close();
    return std::optional<std::string>();
  }
  if (!up) return Wrap(Error::New("exchange without upstream"), "delegate");
  const schema::Exchange& ex = *res->exchange;
  const std::string exchange_id = ex.ExchangeID;

  const std::string path = dir_ + "/" + schema::NewID("sock") + ".sock";
  auto ln = net::ListenUnix(path, 0600);
  if (!ln.ok()) {
    (void)up->Close();
    return Wrap(ln.error(), "listen data");
  }
  auto relay = std::make_shared<relayState>();
  relay->listener = std::shared_ptr<net::Listener>(std::move(*ln));
  relay->up = up;
  const uint64_t id = tracker_->Add([relay] { relay->abort(); });
  auto run = [this, relay, exchange_id, id, limit = dataAcceptLimit()] {
    // The wait for the browser is bounded; the relay after it is not: a
    // download longer than the limit is no time-out.
    auto c = relay->listener->AcceptWithin(
        std::chrono::ceil<std::chrono::milliseconds>(limit));
    if (!c.ok() && Is(c.error(), net::ErrTimeout())) {
      logging::Error("timed out waiting for downstream connection", {{"exchange", exchange_id}});
      (void)relay->listener->Close();
      c = ErrNetClosed();
    }
    if (!c.ok()) {
      logging::Error("failed to accept downstream connection",
                     {{"exchange", exchange_id}, {"err", c.error()}});
      (void)relay->up->Close();
    } else {
      std::shared_ptr<net::Conn> down(std::move(*c));
      if (!relay->setDown(down)) (void)down->Close();
      if (Error e = bidi(*down, *relay->up)) {
        logging::Error("failed to copy bidi", {{"exchange", exchange_id}, {"err", e}});
      }
    }
    (void)relay->listener->Close();  // also removes the socket file
    tracker_->Remove(id);
  };
  // The data socket listens already, so the browser may connect as soon as
  // it has the reply; the accept and the relay follow on this connection's
  // thread once the reply is written.
  then = std::move(run);

  json::Writer out;
  out.BeginObject().Key("exchange");
  ex.Write(out);
  out.Key("socket_path").String(path).EndObject();
  return std::optional<std::string>(out.Take());
}

}  // namespace kestrova::bridge
