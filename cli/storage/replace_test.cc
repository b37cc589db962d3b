#include <sys/stat.h>
#include <unistd.h>

#include "cli/storage/testutil.h"

namespace kestrova::storage {
namespace {

namespace fs = std::filesystem;

using FileReplacementTest = StorageTest;

std::unique_ptr<FileReplacement> create(const std::string& path) {
  Result<std::unique_ptr<FileReplacement>> f = FileReplacement::Create(path);
  EXPECT_TRUE(f.ok()) << f.error().message();
  return f.ok() ? std::move(*f) : nullptr;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FileReplacementTest, OldContentStaysWholeUntilCommit) {
  const std::string path = dir_ + "/a.kestrova";
  std::ofstream(path) << "old";
  {
    SCOPED_TRACE("abandoned: the old file stays, the temporary one goes");
    auto f = create(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->TempPath(), path + ".tmp");
    EXPECT_FALSE(f->Write("new, half"));
    EXPECT_EQ(readFile(path), "old");
    f.reset();
    EXPECT_EQ(readFile(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  {
    SCOPED_TRACE("closed but not committed");
    auto f = create(path);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Write("new"));
    EXPECT_FALSE(f->Close());
    f.reset();
    EXPECT_EQ(readFile(path), "old");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  {
    SCOPED_TRACE("committed");
    auto f = create(path);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Write("new"));
    EXPECT_TRUE(f->Commit()) << "commit before close";
    EXPECT_FALSE(f->Close());
    EXPECT_FALSE(f->Commit());
    f.reset();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST_F(FileReplacementTest, LeftoversAndPlantedLinks) {
  const std::string path = dir_ + "/a.kestrova";
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep me";
  struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"a leftover file", [&] { std::ofstream(path + ".tmp") << "leftover from a crash"; }},
      {"a link to another file", [&] { fs::create_symlink(victim, path + ".tmp"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto f = create(path);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->Write("new"));
    EXPECT_FALSE(f->Close());
    EXPECT_FALSE(f->Commit());
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST_F(FileReplacementTest, PermissionsOfTheReplacedFile) {
  const mode_t mask = ::umask(022);
  const std::string fresh = dir_ + "/fresh.kestrova";
  auto f = create(fresh);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Commit());
  EXPECT_EQ(modeOf(fresh), 0644u);

  const std::string private_file = dir_ + "/private.kestrova";
  std::ofstream(private_file) << "cookies";
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
  f = create(private_file);
  ASSERT_TRUE(f);
  EXPECT_EQ(modeOf(private_file + ".tmp"), 0600u) << "private from the start";
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Commit());
  EXPECT_EQ(modeOf(private_file), 0600u);
  ::umask(mask);
}

// Should another writer take the temporary name meanwhile, its file is
// neither moved into place nor removed.
TEST_F(FileReplacementTest, AStrangerTookTheTemporaryName) {
  const std::string path = dir_ + "/a.kestrova";
  std::ofstream(path) << "old";
  auto f = create(path);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Write("mine"));
  ASSERT_EQ(::unlink((path + ".tmp").c_str()), 0);
  std::ofstream(path + ".tmp") << "theirs";
  EXPECT_FALSE(f->Close());
  Error e = f->Commit();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), path + ".tmp: replaced by another writer");
  f.reset();
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(readFile(path + ".tmp"), "theirs");
}

TEST_F(FileReplacementTest, UnwritableDirectories) {
  Result<std::unique_ptr<FileReplacement>> f = FileReplacement::Create(dir_ + "/missing/a.kestrova");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(),
            "open " + dir_ + "/missing/a.kestrova.tmp: no such file or directory");
  // /proc takes no new files, not even from root.
  f = FileReplacement::Create("/proc/a.kestrova");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace kestrova::storage
