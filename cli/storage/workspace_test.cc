#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "base/io/fd.h"
#include "base/timefmt/time.h"
#include "cli/storage/testutil.h"

namespace kestrova::storage {
namespace {

namespace fs = std::filesystem;

using WorkspaceTest = StorageTest;

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(WorkspaceTest, FreshWorkspaceHoldsOnlyTheStartTag) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  const std::string& root = ws->Root();
  EXPECT_EQ(fs::path(root).parent_path().string(), dir_);
  EXPECT_TRUE(fs::path(root).filename().string().starts_with("kestrova-workspace-"));
  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> blobs = listDir(root + "/blobs");
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_TRUE(std::regex_match(blobs[0], std::regex("blob_[0-9A-F]{32}")));
  EXPECT_EQ(fs::read_symlink(root + "/tree/v1/tags.json").string(), "../../blobs/" + blobs[0]);
  EXPECT_EQ(listDir(root + "/tree"), std::vector<std::string>{"v1"});
  EXPECT_EQ(listDir(root + "/tree/v1"), std::vector<std::string>{"tags.json"});

  std::string tags = readFile(root + "/blobs/" + blobs[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(tags, m, std::regex(R"re(\{"started_at":"([^"]+)"\})re"))) << tags;
  Result<timefmt::Time> t = timefmt::ParseRFC3339(m[1].str());
  ASSERT_TRUE(t.ok());
  EXPECT_LT(std::abs(t->unix_sec - timefmt::Now().unix_sec), 60);
  EXPECT_TRUE(m[1].str().ends_with("Z"));
  EXPECT_FALSE(ws->Close());
}

TEST_F(WorkspaceTest, WorkspacePathFromEnvironment) {
  // A directory with one file is refused and left alone.
  std::string full = dir_ + "/full";
  fs::create_directory(full);
  std::ofstream(full + "/keep") << "x";
  setenv("KESTROVA_WORKSPACE_PATH", full.c_str(), 1);
  Result<std::unique_ptr<Workspace>> ws = NewWorkspace();
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message(), full + ": not empty");
  EXPECT_EQ(listDir(full), std::vector<std::string>{"keep"});

  // A missing nested path is made whole; Close removes the named directory.
  std::string nested = dir_ + "/a/b/c";
  setenv("KESTROVA_WORKSPACE_PATH", nested.c_str(), 1);
  ws = NewWorkspace();
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ((*ws)->Root(), nested);
  EXPECT_EQ(listDir(nested), (std::vector<std::string>{"blobs", "tree"}));
  EXPECT_FALSE((*ws)->Close());
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(dir_ + "/a/b"));

  // An existing empty directory is used as it is.
  setenv("KESTROVA_WORKSPACE_PATH", (dir_ + "/a/b").c_str(), 1);
  ws = NewWorkspace();
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_FALSE((*ws)->Close());

  // A path below a regular file cannot be made.
  setenv("KESTROVA_WORKSPACE_PATH", (full + "/keep/sub").c_str(), 1);
  ws = NewWorkspace();
  ASSERT_FALSE(ws.ok());
  EXPECT_TRUE(ws.error().message().starts_with("mkdir: ")) << ws.error().message();
}

TEST_F(WorkspaceTest, SetTagRewritesOneBlobInPlace) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  Result<std::string> before = ws->GetLink("tree/v1/tags.json");
  ASSERT_TRUE(before.ok());
  ASSERT_FALSE(ws->SetTag("site", "a<b>&c"));
  ASSERT_FALSE(ws->SetTag("site", "example.com"));
  ASSERT_FALSE(ws->SetTag("num_events", "3"));
  Result<std::string> after = ws->GetLink("tree/v1/tags.json");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(listDir(ws->Root() + "/blobs").size(), 1u);
  Result<std::string> tags = ws->ReadBlob(*after);
  ASSERT_TRUE(tags.ok());
  EXPECT_TRUE(std::regex_match(*tags, std::regex(R"re(\{"num_events":"3","site":"example.com","started_at":"[^"]+"\})re")))
      << *tags;

  ASSERT_FALSE(ws->SetTag("note", "<&>"));
  tags = ws->ReadBlob(*after);
  EXPECT_NE(tags->find(R"("note":"\u003c\u0026\u003e")"), std::string::npos) << *tags;

  // A tags blob that is not an object of strings is reported, not replaced.
  std::ofstream(ws->Root() + "/blobs/" + *after, std::ios::trunc) << R"({"a":1})";
  Error e = ws->SetTag("x", "y");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.message().starts_with("decode tags: ")) << e.message();
  EXPECT_FALSE(ws->Close());
}

TEST_F(WorkspaceTest, ConcurrentTagsAreAllKept) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_FALSE(ws->SetTag("k" + std::to_string(t * 10 + i), "v"));
    });
  for (auto& th : threads) th.join();
  Result<std::string> tags = ws->ReadBlob(*ws->GetLink("tree/v1/tags.json"));
  ASSERT_TRUE(tags.ok());
  Result<json::Value> v = json::Parse(*tags);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 81u);
  EXPECT_FALSE(ws->Close());
}

TEST_F(WorkspaceTest, LinksPointAtBlobsRelatively) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  std::string a = link(*ws, "tree/v1/exchanges/ex_1.json", "first");
  EXPECT_EQ(fs::read_symlink(ws->Root() + "/tree/v1/exchanges/ex_1.json").string(), "../../../blobs/" + a);
  EXPECT_EQ(readFile(ws->Root() + "/tree/v1/exchanges/ex_1.json"), "first");  // the link resolves

  std::string b = link(*ws, "tree/v1/exchanges/ex_1.json", "second");
  Result<std::string> got = ws->GetLink("tree/v1/exchanges/ex_1.json");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, b);

  // Paths that would leave the tree are refused before touching the disk.
  for (std::string bad : {"/etc/x", "tree/../../x", "tree//x", "tree/./x", "", "tree/"}) {
    SCOPED_TRACE(bad);
    Error e = ws->SetLink(bad, a);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("calc rel path: ")) << e.message();
  }

  std::ofstream(ws->Root() + "/tree/plain") << "not a link";
  struct {
    std::string path, err;
  } cases[] = {
      {"tree/plain", "readlink: readlink " + ws->Root() + "/tree/plain: invalid argument"},
      {"tree/missing", "readlink: readlink " + ws->Root() + "/tree/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<std::string> r = ws->GetLink(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_FALSE(ws->Close());
}

// Yields some bytes, then fails.
class FailingReader final : public io::Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (done_) return Error::New("source broke");
    done_ = true;
    buf[0] = 'x';
    return size_t{1};
  }

 private:
  bool done_ = false;
};

TEST_F(WorkspaceTest, BlobsWriteAndReadBack) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  Result<NewBlobResult> nb = ws->NewBlob();
  ASSERT_TRUE(nb.ok());
  ASSERT_FALSE(nb->writer->Write("line 1\n"));
  ASSERT_FALSE(nb->writer->Write("line 2\n"));
  ASSERT_FALSE(nb->writer->Close());
  EXPECT_EQ(*ws->ReadBlob(nb->id), "line 1\nline 2\n");
  struct stat st;
  ASSERT_EQ(stat((ws->Root() + "/blobs/" + nb->id).c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);

  std::string big(3 * 1024 * 1024 + 7, 'b');
  EXPECT_EQ(*ws->ReadBlob(put(*ws, big)), big);
  EXPECT_EQ(*ws->ReadBlob(put(*ws, "")), "");

  size_t before = listDir(ws->Root() + "/blobs").size();
  FailingReader bad;
  Result<std::string> failed = ws->PutBlob(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "write blob: source broke");
  EXPECT_EQ(listDir(ws->Root() + "/blobs").size(), before + 1);  // left behind, unlinked

  Result<std::string> missing = ws->ReadBlob("blob_NOPE");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open blob file: open " + ws->Root() + "/blobs/blob_NOPE: no such file or directory");
  EXPECT_FALSE(ws->ReadBlob("../tree/v1/tags.json").ok());
  EXPECT_FALSE(ws->Close());
}

// A failed write of its files (here past the file size limit, as on a full
// disk) stays known to the workspace, whoever wrote; a failing source is
// not the workspace's failure.
TEST_F(WorkspaceTest, FailedWritesAreKept) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  FailingReader bad;
  EXPECT_FALSE(ws->PutBlob(bad).ok());
  EXPECT_FALSE(ws->WriteFailure());

  Result<NewBlobResult> nb = ws->NewBlob();
  ASSERT_TRUE(nb.ok());
  struct rlimit old, small;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  small = {4096, old.rlim_max};
  struct sigaction ignore {}, prev;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &prev), 0);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error w = nb->writer->Write(std::string(8192, 'x'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &prev, nullptr), 0);
  EXPECT_TRUE(w);
  EXPECT_FALSE(nb->writer->Close());

  EXPECT_EQ(*ws->ReadBlob(put(*ws, "later writes work")), "later writes work");
  Error f = ws->WriteFailure();
  ASSERT_TRUE(f);
  EXPECT_EQ(Errno(f), EFBIG) << f.message();
  EXPECT_FALSE(ws->Close());
}

TEST_F(WorkspaceTest, ClosedWorkspaceRefusesWork) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  std::string root = ws->Root();
  ASSERT_FALSE(ws->Close());
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(ws->Root(), "");
  // With no root every path would be absolute; nothing may be written.
  EXPECT_TRUE(ws->SetLink("tree/x", "blob_1"));
  EXPECT_FALSE(ws->NewBlob().ok());
  EXPECT_TRUE(ws->SetTag("a", "b"));
  io::StringWriter sink;
  EXPECT_TRUE(ws->Pack(sink));
  EXPECT_TRUE(ws->Close());
  EXPECT_FALSE(fs::exists("/tree/x"));
}

}  // namespace
}  // namespace kestrova::storage
