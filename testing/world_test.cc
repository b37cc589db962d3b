#include "testing/world.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrova::testworld {
namespace {

using ::testing::HasSubstr;

// Fetches a URL with the curl tool, returning the response head and body.
std::string curl(const World& w, std::vector<std::string> args) {
  SpawnOptions o;
  o.argv = {"curl", "-sS", "--max-time", "20", "--cacert", w.ca_file(), "-D", "-"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  Result<RunResult> r = Run(o);
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return "";
  EXPECT_EQ(ExitCode(r->status), 0) << r->out;
  return r->out;
}

TEST(WorldTest, ServesSiteAndFaultsThenCleansUp) {
  std::string dir;
  {
    World w;
    Error err = w.Start();
    ASSERT_TRUE(err.ok()) << err.message();
    dir = w.dir();
    struct stat st;
    ASSERT_EQ(stat(w.ca_file().c_str(), &st), 0);

    std::string index = curl(w, {"--http2", w.HttpsURL("/")});
    EXPECT_THAT(index, HasSubstr("HTTP/2 200"));
    EXPECT_THAT(index, HasSubstr("set-cookie: session=s1"));
    EXPECT_THAT(index, HasSubstr("<iframe src=\"/frame.html\">"));

    EXPECT_THAT(curl(w, {"--http1.1", w.HttpsURL("/style.css")}), HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(curl(w, {"-H", "Accept-Encoding: gzip", "-o", "/dev/null", w.HttpURL("/big.js")}),
                HasSubstr("Content-Encoding: gzip"));
    // Posting the form reaches the fault server's echo through nginx.
    EXPECT_THAT(curl(w, {"-d", "name=kestrova", w.HttpsURL("/submit")}),
                HasSubstr("\"body\": \"name=kestrova\""));
    // The echo keeps the request's header order.
    std::string echo = curl(w, {"-H", "B-Second: 2", "-H", "A-Third: 3", w.FaultTLSURL("/echo")});
    EXPECT_THAT(echo, HasSubstr("[\"B-Second\", \"2\"], [\"A-Third\", \"3\"]"));
    EXPECT_THAT(curl(w, {w.FaultURL("/chunked")}), HasSubstr("Transfer-Encoding: chunked"));
  }
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0) << dir << " left behind";
}

}  // namespace
}  // namespace kestrova::testworld
