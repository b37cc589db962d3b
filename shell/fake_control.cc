#include "shell/fake_control.h"

#include "base/net/conn.h"
#include "browserside/url.h"

namespace kestrova::shell {

FakeControl::FakeControl(std::string dir) : dir_(std::move(dir)) {}

FakeControl::~FakeControl() {
  if (listener_) (void)listener_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& l : data_) (void)l->Close();
    for (auto& c : conns_) (void)c->Close();
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

Error FakeControl::Start() {
  Result<std::unique_ptr<net::Listener>> l = net::ListenUnix(socket_path());
  if (!l.ok()) return l.error();
  listener_ = std::move(*l);
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void FakeControl::spawn(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  threads_.emplace_back(std::move(fn));
}

void FakeControl::acceptLoop() {
  for (;;) {
    Result<std::unique_ptr<net::Conn>> c = listener_->Accept();
    if (!c.ok()) return;
    std::shared_ptr<net::Conn> conn = std::move(*c);
    {
      std::lock_guard lk(mu_);
      conns_.push_back(conn);
    }
    spawn([this, conn] { serve(conn); });
  }
}

void FakeControl::serve(std::shared_ptr<net::Conn> c) {
  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos) {
    Result<size_t> n = c->Read(buf);
    if (!n.ok()) break;
    text.append(buf, *n);
  }
  Result<json::Value> msg = json::Parse(text.substr(0, text.find('\n')));
  if (!msg.ok()) {
    (void)c->Close();
    return;
  }
  {
    std::lock_guard lk(mu_);
    messages_.push_back(*msg);
    cv_.notify_all();
  }
  std::string type = msg->value("type", "");
  json::Value reply;  // null: no reply
  if (type == "init_browser") {
    reply = {{"result", init_result}};
  } else if (type == "kernel") {
    std::string op = (*msg)["data"].is_object() ? (*msg)["data"].value("op", "") : "";
    if (op == "PUBLISH") {
      reply = {{"result", 1}};
    } else if (op == "SUBSCRIBE") {
      reply = {{"error", "SUBSCRIBE: missing callback"}};
    } else {
      reply = {{"result", nullptr}};
    }
  } else if (type == "stream") {
    std::string url = (*msg)["data"]["manifest"].value("url", "");
    bool declined = false;
    for (const auto& d : decline_) declined |= url.find(d) != std::string::npos;
    for (const auto& [part, err] : refuse_) {
      if (url.find(part) != std::string::npos) reply = {{"error", err}};
    }
    if (url.rfind("https:", 0) == 0) reply = {{"error", "fake control: no TLS"}};
    if (!declined && reply.is_null()) {
      std::string path;
      {
        std::lock_guard lk(mu_);
        path = dir_ + "/sock_" + std::to_string(next_sock_++) + ".sock";
      }
      Result<std::unique_ptr<net::Listener>> l = net::ListenUnix(path);
      if (!l.ok()) {
        reply = {{"error", l.error().message()}};
      } else {
        std::shared_ptr<net::Listener> dl = std::move(*l);
        {
          std::lock_guard lk(mu_);
          data_.push_back(dl);
        }
        spawn([this, dl, url] { relay(dl, url); });
        reply = {{"result", {{"exchange", {{"exchange_id", "ex_fake"}}}, {"socket_path", path}}}};
      }
    }
  }
  if (!reply.is_null()) (void)c->Write(json::Encode(reply) + "\n");
  (void)c->Close();
}

void FakeControl::relay(std::shared_ptr<net::Listener> l, std::string url) {
  Result<std::unique_ptr<net::Conn>> accepted = l->Accept();
  (void)l->Close();
  if (!accepted.ok()) return;
  std::shared_ptr<net::Conn> down = std::move(*accepted);
  {
    std::lock_guard lk(mu_);
    conns_.push_back(down);
  }
  // The request: head up to the blank line, then Content-Length bytes.
  std::string req;
  char buf[16384];
  size_t head_end;
  while ((head_end = req.find("\r\n\r\n")) == std::string::npos) {
    Result<size_t> n = down->Read(buf);
    if (!n.ok()) return;
    req.append(buf, *n);
  }
  std::string head = req.substr(0, head_end + 2);
  size_t body_len = 0;
  if (size_t p = head.find("\r\nContent-Length: "); p != std::string::npos) {
    body_len = std::stoul(head.substr(p + 18));
  }
  while (req.size() < head_end + 4 + body_len) {
    Result<size_t> n = down->Read(buf);
    if (!n.ok()) return;
    req.append(buf, *n);
  }
  {
    std::lock_guard lk(mu_);
    heads_.push_back(head);
    cv_.notify_all();
  }
  std::string out = req;
  if (size_t p = out.find("\r\nConnection: keep-alive\r\n"); p != std::string::npos) {
    out.replace(p, 26, "\r\nConnection: close\r\n");
  }
  Result<browserside::Url> u = browserside::ParseUrl(url);
  if (!u.ok()) {
    (void)down->Close();
    return;
  }
  Result<std::unique_ptr<net::Conn>> up =
      net::DialTCP(net::JoinHostPort(u->host, u->port.empty() ? "80" : u->port));
  if (!up.ok()) {
    (void)down->Close();
    return;
  }
  std::shared_ptr<net::Conn> upc = std::move(*up);
  {
    // The destructor may already have closed the connections it knew of:
    // then this one must not start a relay that nothing would end.
    std::lock_guard lk(mu_);
    if (stopping_) {
      (void)upc->Close();
      (void)down->Close();
      return;
    }
    conns_.push_back(upc);
  }
  if (upc->Write(out).ok()) (void)io::Copy(*down, *upc);
  (void)upc->Close();
  (void)down->Close();
}

std::vector<json::Value> FakeControl::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<json::Value> FakeControl::Messages(std::string_view type) const {
  std::vector<json::Value> out;
  for (const auto& m : Messages()) {
    if (m.value("type", "") == type) out.push_back(m);
  }
  return out;
}

bool FakeControl::WaitForMessages(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return messages_.size() >= n; });
}

std::vector<std::string> FakeControl::RequestHeads() const {
  std::lock_guard lk(mu_);
  return heads_;
}

}  // namespace kestrova::shell

namespace kestrova::shell {

bool FakeControl::WaitForRequestHeads(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return heads_.size() >= n; });
}

}  // namespace kestrova::shell
