#include "chromium/devtools.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova::chromium {

const Error& ErrDevToolsClosed() {
  static const Error e = Error::New("devtools: connection closed");
  return e;
}

DevTools::DevTools(io::Fd to_browser, io::Fd from_browser, EventFn on_event)
    : to_browser_(std::move(to_browser)),
      from_browser_(std::move(from_browser)),
      on_event_(std::move(on_event)) {
  // Without a reader no answer would come: calls fail at once instead.
  if (reader_.Start([this] { readLoop(); })) Close();
}

DevTools::~DevTools() {
  Close();
  // The browser has been stopped by now, or its end of descriptor 4 goes
  // with it: either way the reader sees the end of the pipe.
  reader_.join();
}

void DevTools::Close() {
  std::lock_guard lk(writer_mu_);
  (void)to_browser_.Close();
}

Result<int64_t> DevTools::send(std::string_view method, const json::Value& params,
                               const std::string& session, std::shared_ptr<Answer> answer) {
  int64_t id = ++next_id_;
  json::Writer w;
  w.BeginObject().Key("id").Int(id).Key("method").String(method).Key("params").Value(params);
  if (!session.empty()) w.Key("sessionId").String(session);
  w.EndObject();
  std::string msg = w.Take();
  msg.push_back('\0');
  if (answer) {
    std::lock_guard lk(mu_);
    if (ended_) return ErrDevToolsClosed();
    waiting_[id] = std::move(answer);
  }
  std::lock_guard lk(writer_mu_);
  if (!to_browser_.valid()) return ErrDevToolsClosed();
  if (Error e = io::WriteAllFd(to_browser_.get(), msg)) {
    return Wrap(e, "devtools: write " + std::string(method));
  }
  return id;
}

Result<json::Value> DevTools::Call(std::string_view method, const json::Value& params,
                                   const std::string& session, std::chrono::milliseconds timeout) {
  auto answer = std::make_shared<Answer>(1);
  Result<int64_t> id = send(method, params, session, answer);
  if (!id.ok()) {
    if (!Is(id.error(), ErrDevToolsClosed())) {
      std::lock_guard lk(mu_);
      waiting_.clear();  // the pipe is broken: nothing will be answered
    }
    return id.error();
  }
  std::optional<Result<json::Value>> got = answer->PopFor(timeout);
  if (!got) {
    std::lock_guard lk(mu_);
    waiting_.erase(*id);
    if (ended_) return ErrDevToolsClosed();
    return Error::New("devtools: " + std::string(method) + ": no answer in time");
  }
  if (!got->ok()) return Wrap(got->error(), "devtools: " + std::string(method));
  return std::move(*got);
}

void DevTools::Post(std::string_view method, const json::Value& params, const std::string& session) {
  (void)send(method, params, session, nullptr);
}

void DevTools::readLoop() {
  std::string buf;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from_browser_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t scanned = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = buf.find('\0', scanned)) != std::string::npos; scanned = start) {
      dispatch(std::string_view(buf).substr(start, end - start));
      start = end + 1;
    }
    buf.erase(0, start);
  }
  std::map<int64_t, std::shared_ptr<Answer>> left;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    left.swap(waiting_);
  }
  for (auto& [id, answer] : left) answer->Close();
  closed_.Fire();
}

void DevTools::dispatch(std::string_view text) {
  Result<json::Value> msg = json::Parse(text);
  if (!msg.ok() || !msg->is_object()) return;
  auto id = msg->find("id");
  if (id != msg->end() && id->is_number_integer()) {
    std::shared_ptr<Answer> answer;
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.find(id->get<int64_t>());
      if (it == waiting_.end()) return;
      answer = std::move(it->second);
      waiting_.erase(it);
    }
    if (auto err = msg->find("error"); err != msg->end()) {
      std::string text = err->is_object() ? err->value("message", err->dump()) : err->dump();
      answer->TryPush(Error::New(text));
    } else {
      auto result = msg->find("result");
      answer->TryPush(result != msg->end() ? std::move(*result) : json::Value::object());
    }
    return;
  }
  auto method = msg->find("method");
  if (method == msg->end() || !method->is_string()) return;
  auto params = msg->find("params");
  on_event_(*method, params != msg->end() ? *params : json::Value::object(),
            msg->value("sessionId", ""));
}

}  // namespace kestrova::chromium
