#include "chromium/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "base/io/io.h"

namespace kestrova::chromium {
namespace {

std::string readAll(io::Fd fd) {
  io::File f(std::move(fd), "pipe");
  Result<std::string> text = io::ReadAll(f);
  return text.ok() ? *text : "<" + text.error().message() + ">";
}

// The browser's output given on descriptor 3 or 4 (where the DevTools pipe
// goes) still reaches that output, and nothing of it the DevTools pipe.
TEST(ProcessTest, OutputOnADevToolsDescriptorStaysApart) {
  for (int target : {3, 4}) {
    SCOPED_TRACE(target);
    if (::fcntl(target, F_GETFD) != -1) GTEST_SKIP() << "descriptor " << target << " is taken";
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    io::Fd out_r(::fcntl(p[0], F_DUPFD_CLOEXEC, 10)), high_w(::fcntl(p[1], F_DUPFD_CLOEXEC, 10));
    ::close(p[0]);
    ::close(p[1]);
    io::Fd out_w(::dup3(high_w.get(), target, O_CLOEXEC));
    (void)high_w.Close();
    ASSERT_EQ(out_w.get(), target);

    DevToolsPipe pipe;
    Result<Process> child =
        Process::Start(LaunchSpec{"/bin/sh", {"-c", "echo out; echo err >&2"}, target, target}, pipe);
    ASSERT_TRUE(child.ok()) << child.error().message();
    Result<int> status = child->Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(*status, 0);
    (void)out_w.Close();
    (void)pipe.to_browser.Close();
    EXPECT_EQ(readAll(std::move(out_r)), "out\nerr\n");
    EXPECT_EQ(readAll(std::move(pipe.from_browser)), "");
  }
}

}  // namespace
}  // namespace kestrova::chromium
