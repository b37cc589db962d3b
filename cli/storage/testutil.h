#pragma once
// Test helpers of the storage package: a private temporary directory that
// also serves as TMPDIR, and running outside tools.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/io/fd.h"
#include "base/json/json.h"
#include "cli/storage/storage.h"

namespace kestrova::storage {

// Owns a temporary directory, points TMPDIR at it and clears
// KESTROVA_WORKSPACE_PATH for the test; restores both afterwards.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storage-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    save("TMPDIR", old_tmpdir_);
    save("KESTROVA_WORKSPACE_PATH", old_ws_);
    setenv("TMPDIR", dir_.c_str(), 1);
    unsetenv("KESTROVA_WORKSPACE_PATH");
  }
  void TearDown() override {
    restore("TMPDIR", old_tmpdir_);
    restore("KESTROVA_WORKSPACE_PATH", old_ws_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<Workspace> newWorkspace() {
    Result<std::unique_ptr<Workspace>> ws = NewWorkspace();
    EXPECT_TRUE(ws.ok()) << ws.error().message();
    return ws.ok() ? std::move(*ws) : nullptr;
  }

  std::string put(Workspace& ws, const std::string& content) {
    io::StringReader r(content);
    Result<std::string> id = ws.PutBlob(r);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : "";
  }

  // Puts `content` in a new blob and links `path` to it.
  std::string link(Workspace& ws, const std::string& path, const std::string& content) {
    std::string id = put(ws, content);
    EXPECT_FALSE(ws.SetLink(path, id));
    return id;
  }

  std::string packTo(Workspace& ws, const std::string& name) {
    std::string path = dir_ + "/" + name;
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(f.ok());
    EXPECT_FALSE(ws.Pack(**f));
    EXPECT_FALSE((*f)->Close());
    return path;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Standard output of a shell command; fails the test on a non-zero status.
  static std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
    return out;
  }

  std::string dir_;

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) setenv(name, slot->c_str(), 1);
    else unsetenv(name);
  }
  std::optional<std::string> old_tmpdir_, old_ws_;
};

}  // namespace kestrova::storage
