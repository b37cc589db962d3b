#include "cli/bridge/control.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/json/json.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/schema/exchange.h"
#include "cli/schema/id.h"
#include "cli/schema/message.h"

namespace kestrova::bridge {

namespace {

using namespace std::chrono_literals;

constexpr sync::Duration kDataAcceptLimit = 10s;
// The longest message read: far above the largest the browser sends (an
// event with a screenshot attached, a few megabytes of Base64), and a bound
// on what one connection can make the tool hold.
constexpr size_t kMaxMessageBytes = 64 << 20;

std::mutex g_test_mu;
std::string g_base;           // guarded by g_test_mu; "" means /tmp
sync::Duration g_limit{0};    // guarded by g_test_mu; zero means kDataAcceptLimit
size_t g_message_limit = 0;   // guarded by g_test_mu; zero means kMaxMessageBytes

std::string controlBase() {
  std::lock_guard lk(g_test_mu);
  return g_base.empty() ? "/tmp" : g_base;
}
sync::Duration dataAcceptLimit() {
  std::lock_guard lk(g_test_mu);
  return g_limit == sync::Duration::zero() ? kDataAcceptLimit : g_limit;
}
size_t messageLimit() {
  std::lock_guard lk(g_test_mu);
  return g_message_limit == 0 ? kMaxMessageBytes : g_message_limit;
}

// ---- Decoding the browser's messages --------------------------------------

const Error& errMessageTooLarge() {
  static const Error& e = *new Error(Error::New("message too large"));
  return e;
}

// The connection as the message decoder reads it: no more than the
// limit, after which reads fail.
class boundedReader final : public io::Reader {
 public:
  explicit boundedReader(io::Reader& r) : r_(r), left_(messageLimit()) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0)
      return Error::New("message larger than " + std::to_string(messageLimit()) + " bytes", errMessageTooLarge());
    Result<size_t> n = r_.Read(buf.first(std::min(buf.size(), left_)));
    if (n.ok()) left_ -= *n;
    return n;
  }

 private:
  io::Reader& r_;
  size_t left_;
};

void writeErrorReply(io::Writer& w, const Error& err) {
  json::Writer reply;
  reply.BeginObject().Key("error").String(err.message()).EndObject();
  (void)w.Write(reply.Take() + "\n");  // the browser may be gone; nothing more to do
}

// A live session answers on `path`: taking the path over would hand its
// browser's requests to this one. Nobody listening (a session that died
// left its socket) or no file at all leaves the path free.
Error refuseLiveSession(const std::string& path) {
  if (!net::DialUnix(path).ok()) return {};
  return Error::New("another kestrova session is running (" + path + " answers); end it first");
}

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

// A stream between the reply and its end: what to close to end it early.
struct liveStream {
  std::shared_ptr<net::Listener> listener;
  std::string path;  // the data socket's
  std::shared_ptr<StreamHandler> handler;
  std::string exchange_id;
  std::mutex mu;
  std::shared_ptr<net::Conn> browser;  // guarded by mu
  bool aborted = false;                // guarded by mu
  bool kept = false;  // guarded by mu; the listener went back to the spares

  // Hands the accepted connection over; false when the stream was aborted.
  bool setBrowser(std::shared_ptr<net::Conn> c) {
    std::lock_guard lk(mu);
    browser = std::move(c);
    return !aborted;
  }
  void abort() {
    std::shared_ptr<net::Conn> b;
    bool close_listener;
    {
      std::lock_guard lk(mu);
      aborted = true;
      b = browser;
      close_listener = !kept;
    }
    if (close_listener) (void)listener->Close();
    if (b) (void)b->Close();
    handler->Abort();
  }
  // Ends the stream when its browser has not connected (and no longer will).
  void abortUnconnected() {
    {
      std::lock_guard lk(mu);
      if (browser) return;
      aborted = true;
    }
    (void)listener->Close();
    handler->Abort();
  }
  // Whether the listener may serve another stream: its one browser came and
  // was served, and nothing ended the stream early. Once true, aborting the
  // stream leaves the listener alone.
  bool keepListener() {
    std::lock_guard lk(mu);
    kept = browser && !aborted;
    return kept;
  }
};

// The browser's data connection as a handler serves it. Closing it first
// stops watching it, so that the end of an answer is not taken for the
// browser hanging up. Used on the serving thread only.
class browserConn final : public io::ReadWriteCloser {
 public:
  browserConn(net::Conn& c, net::HangupWatch& watch, uint64_t key) : c_(c), watch_(watch), key_(key) {}
  Result<size_t> Read(std::span<char> buf) override { return c_.Read(buf); }
  Error Write(std::string_view data) override { return c_.Write(data); }
  Error WriteGather(std::span<const std::string_view> parts) override { return c_.WriteGather(parts); }
  Error Close() override {
    watch_.Remove(std::exchange(key_, 0));
    return c_.Close();
  }

 private:
  net::Conn& c_;
  net::HangupWatch& watch_;
  uint64_t key_;
};

// Waits for the browser's data connection and has the handler serve it, or
// aborts the handler when no browser comes. The wait is bounded; serving is
// not: a download longer than the limit is no time-out.
void runStream(liveStream& live, net::HangupWatch& watch) {
  auto c = live.listener->AcceptWithin(std::chrono::ceil<std::chrono::milliseconds>(dataAcceptLimit()));
  if (!c.ok() && Is(c.error(), net::ErrTimeout())) {
    logging::Error("timed out waiting for downstream connection", {{"exchange", live.exchange_id}});
    (void)live.listener->Close();
    c = ErrNetClosed();
  }
  if (!c.ok()) {
    logging::Error("failed to accept downstream connection",
                   {{"exchange", live.exchange_id}, {"err", c.error()}});
    live.handler->Abort();
    return;
  }
  std::shared_ptr<net::Conn> down(std::move(*c));
  if (!live.setBrowser(down)) {
    (void)down->Close();  // aborted meanwhile: the handler has been told
    return;
  }
  // A browser that hangs up while the handler waits elsewhere (upstream)
  // ends the stream, as it would end a relay.
  std::shared_ptr<StreamHandler> handler = live.handler;
  browserConn browser(*down, watch, watch.Add(*down, [handler] { handler->Abort(); }));
  if (Error e = handler->Serve(browser); e && !Is(e, ErrNetClosed())) {
    logging::Error("failed to copy bidi", {{"exchange", live.exchange_id}, {"err", Wrap(e, "copy up->down")}});
  }
  (void)browser.Close();
}

}  // namespace

void SetControlBaseForTest(std::string base) {
  std::lock_guard lk(g_test_mu);
  g_base = std::move(base);
}

void SetDataAcceptLimitForTest(sync::Duration limit) {
  std::lock_guard lk(g_test_mu);
  g_limit = limit;
}

void SetMessageLimitForTest(size_t bytes) {
  std::lock_guard lk(g_test_mu);
  g_message_limit = bytes;
}

Result<std::unique_ptr<control>> newControl(delegate& d, bool keep_data_sockets) {
  Result<std::unique_ptr<net::HangupWatch>> watch = net::HangupWatch::New();
  if (!watch.ok()) return Wrap(watch.error(), "watch");
  const std::string base = controlBase();
  std::string dir = base + "/kestrova-control-XXXXXX";
  // mkdtemp makes the directory 0700: only this user reaches the data sockets.
  if (!::mkdtemp(dir.data())) return Wrap(PathError("mkdir", dir, errno), "mkdir");
  const std::string socket_path = base + "/control.sock";
  std::error_code ec;
  if (Error e = refuseLiveSession(socket_path)) {
    std::filesystem::remove_all(dir, ec);
    return e;
  }
  // A session that died left the path behind: it is given up.
  ::unlink(socket_path.c_str());
  auto ln = net::ListenUnix(socket_path, 0600);
  if (!ln.ok()) {
    std::filesystem::remove_all(dir, ec);
    return Wrap(ln.error(), "listen");
  }
  std::unique_ptr<control> c(new control(d, keep_data_sockets, std::move(dir), socket_path,
                                         std::shared_ptr<net::Listener>(std::move(*ln)), std::move(*watch)));
  if (Error e = c->tasks_.Go([p = c.get()] { p->acceptLoop(); })) return Wrap(e, "accept");
  return c;
}

control::control(delegate& d, bool keep_data_sockets, std::string dir, std::string socket_path,
                 std::shared_ptr<net::Listener> listener, std::unique_ptr<net::HangupWatch> watch)
    : delegate_(d), keep_data_sockets_(keep_data_sockets), dir_(std::move(dir)), socket_path_(std::move(socket_path)),
      listener_(std::move(listener)), watch_(std::move(watch)) {}

control::~control() {
  if (!closed_.load()) (void)Close();
  tasks_.Abort();
  tasks_.Wait();
}

Error control::Close() {
  closed_.store(true);
  Error err = listener_->Close();
  std::vector<spareSocket> spares;
  {
    std::lock_guard lk(spares_mu_);
    spares.swap(spares_);
  }
  for (spareSocket& s : spares) (void)s.listener->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  return err;
}

bool control::FinishStreams(sync::Duration limit) {
  streams_.Abort();
  return streams_.WaitFor(limit);
}

// Connections are taken by a few threads that all wait in Accept: the one
// that gets a connection serves it itself, so a message is not handed from
// one thread to another before it is read. Before serving it makes sure
// another one waits (starting it when none is left); after serving it waits
// again, unless enough others already do. When no thread can be started,
// further connections wait in the listener's backlog until a serving thread
// is free again.
void control::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c.ok()) return;  // the listener was closed
    if (waiting_.fetch_sub(1) == 1) {
      waiting_.fetch_add(1);
      if (Error e = tasks_.Go([this] { acceptLoop(); })) {
        waiting_.fetch_sub(1);
        logging::Warn("no thread for waiting control connections", {{"err", e}});
      }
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
  uint64_t id = tasks_.OnAbort([conn] { (void)conn->Close(); });
  // The socket file is 0600 already; the credential check also covers a
  // file mode loosened behind our back and peers that inherited a socket.
  Result<uint32_t> uid = conn->PeerUid();
  if (!uid.ok() || *uid != euid_) {
    logging::Warn("refused control connection",
                  {{"uid", uid.ok() ? std::to_string(*uid) : std::string("unknown")},
                   {"err", uid.ok() ? Error() : uid.error()}});
  } else if (Error err = handleMessage(*conn, *conn, then); err && !Is(err, ErrEOF())) {
    logging::Error("failed to handle control connection", {{"err", err}});
  }  // a connection without a message (a session's check for a live one) is none
  (void)conn->Close();
  tasks_.Remove(id);
  // A stream's relay goes on on this thread, counted as it.
  if (then) then();
}

Error control::handleMessage(io::Writer& w, io::Reader& r, std::function<void()>& then) {
  boundedReader bounded(r);
  json::Decoder dec(bounded);
  Result<std::string> raw = dec.NextRaw();
  if (!raw.ok()) {
    Error err = Wrap(raw.error(), "decode message");
    // Told why, the browser stops sending; the rest is never read.
    if (Is(err, errMessageTooLarge())) writeErrorReply(w, err);
    return err;
  }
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
    writeErrorReply(w, Wrap(result.error(), "handle " + type));
    return {};
  }
  if (!result->has_value()) return {};
  std::string line;
  if (type == "stream") {
    // Made by this channel's own writer: compact and escaped already.
    line = "{\"result\":" + **result + "}\n";
  } else {
    json::Writer reply;
    reply.BeginObject().Key("result").Raw(**result).EndObject();
    if (reply.error()) return Wrap(reply.error(), "encode result");
    line = reply.Take() + "\n";
  }
  if (Error e = w.Write(line)) return Wrap(e, "encode result");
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
  std::shared_ptr<StreamHandler> handler(std::move(res->handler));
  if (!res->exchange) {
    // Declined. A handler handed over anyway is ours, so it is ended.
    if (handler) handler->Abort();
    return std::optional<std::string>();
  }
  if (!handler) return Wrap(Error::New("exchange without handler"), "delegate");
  const schema::Exchange& ex = *res->exchange;

  auto live = std::make_shared<liveStream>();
  if (std::optional<spareSocket> spare = takeSpare()) {
    live->path = std::move(spare->path);
    live->listener = std::move(spare->listener);
  } else {
    live->path = dir_ + "/" + schema::NewID("sock") + ".sock";
    auto ln = net::ListenUnix(live->path, 0600);
    if (!ln.ok()) {
      handler->Abort();
      return Wrap(ln.error(), "listen data");
    }
    live->listener = std::shared_ptr<net::Listener>(std::move(*ln));
  }
  live->handler = handler;
  const std::string& path = live->path;
  live->exchange_id = ex.ExchangeID;
  const uint64_t id = tasks_.OnAbort([live] { live->abort(); });
  streams_.Add();
  const uint64_t sid = streams_.OnAbort([live] { live->abortUnconnected(); });
  // The data socket listens already, so the browser may connect as soon as
  // it has the reply; the accept and the stream follow on this connection's
  // thread once the reply is written.
  then = [this, live, id, sid] {
    runStream(*live, *watch_);
    // A socket that served its browser serves a later stream; any other
    // is closed (which also removes its file): a browser may still come to
    // it late.
    if (!live->keepListener() || !putSpare(spareSocket{live->path, live->listener}))
      (void)live->listener->Close();
    tasks_.Remove(id);
    streams_.Remove(sid);
    streams_.Done();
  };

  if (!res->exchange_json.empty())
    return std::optional<std::string>("{\"exchange\":" + res->exchange_json + ",\"socket_path\":" + json::Quote(path) + "}");
  json::Writer out;
  out.BeginObject().Key("exchange");
  ex.Write(out);
  out.Key("socket_path").String(path).EndObject();
  return std::optional<std::string>(out.Take());
}

std::optional<control::spareSocket> control::takeSpare() {
  std::lock_guard lk(spares_mu_);
  if (spares_.empty()) return std::nullopt;
  spareSocket s = std::move(spares_.back());
  spares_.pop_back();
  return s;
}

bool control::putSpare(spareSocket s) {
  if (!keep_data_sockets_) return false;
  std::lock_guard lk(spares_mu_);
  if (closed_.load() || spares_.size() >= kMaxSpareSockets) return false;
  spares_.push_back(std::move(s));
  return true;
}

}  // namespace kestrova::bridge
