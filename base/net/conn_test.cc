#include "base/net/conn.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::net {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kestrova-net-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Pair {
  std::unique_ptr<Listener> l;
  std::unique_ptr<Conn> client, server;
};

Pair tcpPair() {
  Pair p;
  auto l = ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error().message();
  p.l = std::move(l.value());
  auto accepted = std::async(std::launch::async, [&] { return p.l->Accept(); });
  auto c = DialTCP(p.l->Addr());
  EXPECT_TRUE(c.ok()) << c.error().message();
  p.client = std::move(c.value());
  auto s = accepted.get();
  EXPECT_TRUE(s.ok()) << s.error().message();
  p.server = std::move(s.value());
  return p;
}

TEST(NetTest, TCPRoundTripAndAddresses) {
  Pair p = tcpPair();
  EXPECT_NE(p.l->Addr(), "127.0.0.1:0");
  EXPECT_EQ(p.client->RemoteAddr(), p.l->Addr());
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());

  ASSERT_FALSE(p.client->Write("ping"));
  ASSERT_FALSE(p.client->CloseWrite());
  auto got = io::ReadAll(*p.server);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "ping");
  // The half-closed side still reads.
  ASSERT_FALSE(p.server->Write("pong"));
  ASSERT_FALSE(p.server->Close());
  auto back = io::ReadAll(*p.client);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, "pong");
}

// A gather write sends every piece in order: empty ones, more pieces than
// one call takes, and pieces cut by short writes (a signal interrupting a
// blocked send after part of it went out makes the kernel report what it
// took; signals come until the write is done).
TEST(NetTest, WriteGatherSendsAllPiecesInOrder) {
  struct sigaction quiet {}, old {};
  quiet.sa_handler = [](int) {};  // no SA_RESTART: a blocked send returns
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &old), 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Conn writer_side{io::Fd(sv[0])}, reader_side{io::Fd(sv[1])};

  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) {
    pieces.push_back(i % 3 == 0 ? "" : std::to_string(i) + ",");
    if (i % 10 == 0) pieces.push_back(std::string(40000 + i, static_cast<char>('a' + i % 26)));
  }
  std::string want;
  for (const std::string& piece : pieces) want += piece;
  const std::vector<std::string_view> parts(pieces.begin(), pieces.end());

  auto got = std::async(std::launch::async, [&] { return io::ReadAll(reader_side); });
  std::promise<pthread_t> started;
  std::atomic<bool> done{false};
  auto wrote = std::async(std::launch::async, [&] {
    started.set_value(::pthread_self());
    Error e = writer_side.WriteGather(parts);
    done = true;
    return Join(e, writer_side.CloseWrite());
  });
  const pthread_t writer = started.get_future().get();
  while (!done) {
    ::pthread_kill(writer, SIGUSR1);
    std::this_thread::yield();
  }
  Error e = wrote.get();  // joined: no signal to it is pending any more
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_FALSE(e) << e.message();
  Result<std::string> read = got.get();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_TRUE(*read == want) << read->size() << " bytes of " << want.size();
}

TEST(NetTest, DialErrors) {
  // A port that was just free: nothing listens there any more.
  std::string addr;
  {
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    addr = (*l)->Addr();
  }
  auto refused = DialTCP(addr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "dial tcp " + addr + ": connect: connection refused");
  EXPECT_EQ(Errno(refused.error()), ECONNREFUSED);

  auto bad = DialTCP("localhost");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "dial tcp: address localhost: missing port in address");

  auto unix_missing = DialUnix("/nonexistent/x.sock");
  ASSERT_FALSE(unix_missing.ok());
  EXPECT_EQ(unix_missing.error().message(),
            "dial unix /nonexistent/x.sock: connect: no such file or directory");
}

TEST(NetTest, CloseFromAnotherThreadUnblocksReadAndWrite) {
  Pair p = tcpPair();
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.server->Read(buf);
  });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(p.server->Close());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNetClosed()));
  EXPECT_EQ(r.error().message(), "use of closed network connection");
  EXPECT_TRUE(Is(p.server->Write("x"), ErrNetClosed()));
  EXPECT_TRUE(Is(p.server->Close(), ErrNetClosed()));
  EXPECT_TRUE(p.server->closed());

  // A writer blocked on a full socket buffer (nobody reads) is released too.
  Pair q = tcpPair();
  auto writer = std::async(std::launch::async, [&] {
    std::string chunk(1 << 20, 'x');
    for (;;) {
      if (Error e = q.client->Write(chunk)) return e;
    }
  });
  ASSERT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(q.client->Close());
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(writer.get(), ErrNetClosed()));
}

TEST(NetTest, ListenerCloseUnblocksAccept) {
  TempDir dir;
  auto tcp = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp.ok());
  auto un = ListenUnix(dir.path() + "/a.sock");
  ASSERT_TRUE(un.ok()) << un.error().message();
  for (Listener* l : {tcp->get(), un->get()}) {
    SCOPED_TRACE(l->Addr());
    // A bounded wait ends on its own, and a connection within it is taken.
    EXPECT_TRUE(Is(l->AcceptWithin(20ms).error(), ErrTimeout()));
    if (l == tcp->get()) {
      auto c = DialTCP(l->Addr());
      ASSERT_TRUE(c.ok());
      EXPECT_TRUE(l->AcceptWithin(10s).ok());
    }
    // Close ends a bounded wait as it ends an unbounded one.
    auto bounded = std::async(std::launch::async, [l] { return l->AcceptWithin(60s); });
    auto acc = std::async(std::launch::async, [l] { return l->Accept(); });
    ASSERT_EQ(acc.wait_for(50ms), std::future_status::timeout);
    ASSERT_FALSE(l->Close());
    ASSERT_EQ(bounded.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Is(bounded.get().error(), ErrNetClosed()));
    ASSERT_EQ(acc.wait_for(10s), std::future_status::ready);
    auto r = acc.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrNetClosed()));
    EXPECT_TRUE(Is(l->Accept().error(), ErrNetClosed()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.sock"));
}

TEST(NetTest, UnixModePeerUidAndTakeover) {
  TempDir dir;
  const std::string path = dir.path() + "/c.sock";
  auto l = ListenUnix(path, 0600);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = ListenUnix(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "listen unix " + path + ": bind: address already in use");

  auto c = DialUnix(path);
  ASSERT_TRUE(c.ok()) << c.error().message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok());
  auto uid = (*s)->PeerUid();
  ASSERT_TRUE(uid.ok()) << uid.error().message();
  EXPECT_EQ(*uid, ::getuid());
  ASSERT_FALSE((*c)->Write("hi"));
  char buf[2];
  ASSERT_FALSE(io::ReadFull(**s, buf));
  EXPECT_EQ(std::string(buf, 2), "hi");

  // A second listener takes the path over; closing the first must leave
  // the newcomer's socket file in place.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = ListenUnix(path);
  ASSERT_TRUE(second.ok());
  ASSERT_FALSE((*l)->Close());
  EXPECT_TRUE(std::filesystem::exists(path));
  auto c2 = DialUnix(path);
  ASSERT_TRUE(c2.ok()) << c2.error().message();
  ASSERT_FALSE((*second)->Close());
  EXPECT_FALSE(std::filesystem::exists(path));

  auto too_long = ListenUnix(dir.path() + "/" + std::string(200, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(Errno(too_long.error()), EINVAL);
}

TEST(NetTest, SplitAndJoinHostPort) {
  struct {
    std::string in, host, port, err;
  } cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":0", "", "0", ""},
      {"[fe80::1%lo0]:8080", "fe80::1%lo0", "8080", ""},
      {"example.com", "", "", "address example.com: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]::80", "", "", "address [::1]::80: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.in.starts_with("[") ? c.in : c.host + ":" + c.port);
  }
}

}  // namespace
}  // namespace kestrova::net
