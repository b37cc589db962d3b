// edit with stub editors (small shell scripts) over archives packed here:
// what changes in the archive and what never does, the temporary files,
// the editor's choice and failures, and tree paths that are refused.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json/json.h"
#include "base/sync/sync.h"
#include "base/zip/zip.h"
#include "cli/cmd/edit/command.h"
#include "cli/cmd/edit/rewrite.h"
#include "cli/storage/testutil.h"

namespace kestrova::edit {
namespace {

namespace fs = std::filesystem;

constexpr char kScript[] = "tree/v1/runtime/entrypoint.js";

// Name, content and the stored data of every entry, in order.
struct Entry {
  std::string name, content;
  uint32_t mode;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> entries(const std::string& path) {
  std::vector<Entry> out;
  Result<std::unique_ptr<zip::ReadCloser>> z = zip::ReadCloser::Open(path);
  EXPECT_TRUE(z.ok()) << z.error().message();
  if (!z.ok()) return out;
  for (const zip::File& f : (*z)->reader().files()) {
    Result<std::unique_ptr<io::ReadCloser>> r = (*z)->reader().Open(f);
    EXPECT_TRUE(r.ok());
    Result<std::string> content = io::ReadAll(**r);
    EXPECT_TRUE(content.ok()) << f.name << ": " << content.error().message();
    out.push_back({f.name, content.ok() ? *content : "", f.mode});
  }
  return out;
}

class EditTest : public storage::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    for (const char* name : {"EDITOR", "PATH"}) {
      if (const char* v = getenv(name)) saved_[name] = v;
    }
    setenv("EDITOR", editor("-", "echo '// edited' >> \"$1\"").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"EDITOR", "PATH"}) {
      if (saved_.contains(name)) setenv(name, saved_[name].c_str(), 1);
      else unsetenv(name);
    }
    StorageTest::TearDown();
  }

  // A stub editor: a shell script running `body` with the file as $1. It
  // first keeps what it was given (its path in `<name>.path`, the content
  // in `<name>.saw`).
  std::string editor(const std::string& name, const std::string& body) {
    const std::string dir = dir_ + "/bin";
    fs::create_directories(dir);
    const std::string path = dir + "/" + (name == "-" ? "stub" : name);
    std::ofstream(path) << "#!/bin/sh\necho \"$1\" > \"" << path << ".path\"\n/bin/cp \"$1\" \"" << path << ".saw\"\n"
                        << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A recording as the tool packs one, with the script `script`.
  std::string recording(const std::string& script = "// kernel\n") {
    auto ws = newWorkspace();
    link(*ws, "tree/v1/journal.json", "{\"type\":\"page.transition\"}\n");
    link(*ws, "tree/v1/exchanges/ex_1.json", "{\"exchange_id\":\"ex_1\"}\n");
    link(*ws, "tree/v1/version.json", "{}");
    link(*ws, kScript, script);
    EXPECT_FALSE(ws->SetLink("tree/v1/dangling.js", "blob_gone"));
    put(*ws, std::string(100000, 'b'));
    std::string path = packTo(*ws, "rec.kestrova");
    EXPECT_FALSE(ws->Close());
    return path;
  }

  // Runs edit; its standard error goes to `err_`.
  Error edit(std::vector<std::string> args, const flags::Context& ctx = flags::Context()) {
    Command c;
    ::testing::internal::CaptureStderr();
    Error e = c.entrypoint(ctx, args);
    err_ = ::testing::internal::GetCapturedStderr();
    return e;
  }

  // Whether a temporary edit file was left in TMPDIR.
  bool tempLeft() const {
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("kestrova-edit-")) return true;
    return false;
  }

  std::string err_;
  std::map<std::string, std::string> saved_;
};

TEST_F(EditTest, QuittingWithoutSavingChangesNothing) {
  const std::string path = recording();
  const std::string before = readFile(path);
  setenv("EDITOR", editor("quit", "exit 0").c_str(), 1);
  ASSERT_FALSE(edit({path}));
  EXPECT_EQ(err_, "no changes made\n");
  EXPECT_EQ(readFile(path), before);
  EXPECT_EQ(readFile(dir_ + "/bin/quit.saw"), "// kernel\n");
  EXPECT_FALSE(tempLeft());
}

// The default path of a recording: every entry keeps its name, order and
// content but the script's blob, whose content is the edited one.
TEST_F(EditTest, ScriptOfARecordingIsRewrittenInPlace) {
  const std::string path = recording();
  std::vector<Entry> before = entries(path);
  ASSERT_FALSE(edit({path})) << err_;
  EXPECT_EQ(err_, "updated tree/v1/runtime/entrypoint.js\n");
  const std::string seen = readFile(dir_ + "/bin/stub.path");
  EXPECT_TRUE(seen.starts_with(dir_ + "/kestrova-edit-")) << seen;
  EXPECT_TRUE(seen.ends_with(".js\n")) << seen;
  EXPECT_FALSE(tempLeft());
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  std::vector<Entry> after = entries(path);
  ASSERT_EQ(after.size(), before.size());
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
  ASSERT_TRUE(a.ok());
  const std::string blob = "blobs/" + *(*a)->GetLink(kScript);
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(before[i].name);
    EXPECT_EQ(after[i].name, before[i].name);
    if (before[i].name == blob) {
      EXPECT_EQ(after[i].content, "// kernel\n// edited\n");
    } else {
      EXPECT_EQ(after[i], before[i]);
    }
  }
  run("unzip -tq " + path);
}

// A path the archive lacks gets a blob and a link, which unzip recreates
// as a symbolic link to the blob.
TEST_F(EditTest, NewPathWithoutDot) {
  const std::string path = recording();
  const size_t count = entries(path).size();
  ASSERT_FALSE(edit({path, "tree/v1/notes"})) << err_;
  EXPECT_EQ(err_, "updated tree/v1/notes\n");
  EXPECT_TRUE(readFile(dir_ + "/bin/stub.path").ends_with(".txt\n"));
  EXPECT_EQ(readFile(dir_ + "/bin/stub.saw"), "");

  std::vector<Entry> after = entries(path);
  ASSERT_EQ(after.size(), count + 2);
  const Entry& blob = after[count];
  const Entry& link = after[count + 1];
  EXPECT_TRUE(blob.name.starts_with("blobs/blob_")) << blob.name;
  EXPECT_EQ(blob.content, "// edited\n");
  EXPECT_EQ(link.name, "tree/v1/notes");
  EXPECT_EQ(link.content, "../../" + blob.name);
  EXPECT_EQ(link.mode, S_IFLNK | 0777u);

  fs::create_directory(dir_ + "/x");
  run("cd " + dir_ + "/x && unzip -q " + path);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/x/tree/v1/notes"));
  EXPECT_EQ(readFile(dir_ + "/x/tree/v1/notes"), "// edited\n");
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ("blobs/" + *(*a)->GetLink("tree/v1/notes"), blob.name);
}

// An empty blob is still an existing link: its blob is replaced, and no
// second entry of the name appears. A leftover ARCHIVE.tmp is replaced and
// gone afterwards.
TEST_F(EditTest, EmptyBlobAndLeftoverTemporaryArchive) {
  const std::string path = recording("");
  std::ofstream(path + ".tmp") << "left by a crash";
  const size_t count = entries(path).size();
  ASSERT_FALSE(edit({path})) << err_;
  std::vector<Entry> after = entries(path);
  EXPECT_EQ(after.size(), count);
  std::set<std::string> names;
  for (const Entry& e : after) EXPECT_TRUE(names.insert(e.name).second) << e.name;
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->GETBLOB(*(*a)->GetLink(kScript)), "\"" + json::Base64Encode("// edited\n") + "\"");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Whatever goes wrong, the archive stays byte for byte and no temporary
// file is left.
TEST_F(EditTest, FailuresLeaveTheArchiveAlone) {
  const std::string dir = dir_;
  struct {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;  // after the archive path
    std::string err;
  } cases[] = {
      {"an editor that fails after writing", [&] { setenv("EDITOR", editor("fail", "echo x >> \"$1\"; exit 3").c_str(), 1); },
       {}, "editor exited with error: exit status 3"},
      {"an editor killed by a signal", [&] { setenv("EDITOR", editor("die", "kill -TERM $$").c_str(), 1); }, {},
       "editor exited with error: signal: terminated"},
      {"EDITOR with arguments, on the search path",
       [&] {
         editor("code", "exit 0");
         setenv("PATH", (dir + "/bin:/usr/bin:/bin").c_str(), 1);
         setenv("EDITOR", "code --wait", 1);
       },
       {}, "editor exited with error: exec: \"code --wait\": executable file not found in $PATH"},
      {"EDITOR with arguments, as a path",
       [&] { setenv("EDITOR", (editor("code", "exit 0") + " --wait").c_str(), 1); }, {},
       "editor exited with error: fork/exec " + dir + "/bin/code --wait: no such file or directory"},
      {"an editor that is not executable",
       [&] {
         std::ofstream(dir + "/plain") << "text";
         setenv("EDITOR", (dir + "/plain").c_str(), 1);
       },
       {}, "editor exited with error: fork/exec " + dir + "/plain: permission denied"},
      {"no editor at all",
       [&] {
         setenv("EDITOR", "", 1);
         setenv("PATH", (dir + "/empty").c_str(), 1);
       },
       {}, "no editor found: set $EDITOR"},
      {"a link whose blob is missing", [] {}, {"tree/v1/dangling.js"},
       "get blob: open blob: open blobs/blob_gone: file does not exist"},
      {"a leading slash", [] {}, {"/tree/v1/x.js"}, "invalid tree path \"/tree/v1/x.js\": "},
      {"a .. element", [] {}, {"tree/../../x.js"}, "invalid tree path \"tree/../../x.js\": "},
      {"a . element", [] {}, {"tree/./x.js"}, "invalid tree path \"tree/./x.js\": "},
      {"an empty element", [] {}, {"tree//x.js"}, "invalid tree path \"tree//x.js\": "},
      {"a trailing slash", [] {}, {"tree/v1/"}, "invalid tree path \"tree/v1/\": "},
      {"not under tree/", [] {}, {"blobs/x"}, "invalid tree path \"blobs/x\": "},
      {"empty", [] {}, {""}, "invalid tree path \"\": "},
  };
  const std::string path = recording();
  const std::string before = readFile(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("EDITOR", editor("-", "echo '// edited' >> \"$1\"").c_str(), 1);
    if (saved_.contains("PATH")) setenv("PATH", saved_["PATH"].c_str(), 1);
    c.setup();
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Error e = edit(args);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with(c.err)) << e.message();
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(tempLeft());
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  EXPECT_EQ(edit({}).message(), "usage: kestrova edit <archive.kestrova> [path]");
}

// Without EDITOR, the first of vim, nano and vi on the search path.
TEST_F(EditTest, EditorFromTheSearchPath) {
  const std::string path = recording();
  unsetenv("EDITOR");
  fs::create_directories(dir_ + "/only-vi");
  editor("nano", "echo '// nano' >> \"$1\"");
  editor("vi", "echo '// vi' >> \"$1\"");
  fs::rename(dir_ + "/bin/vi", dir_ + "/only-vi/vi");
  struct {
    std::string path, wrote;
  } cases[] = {{dir_ + "/only-vi", "// vi\n"}, {dir_ + "/bin:" + dir_ + "/only-vi", "// nano\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    setenv("PATH", c.path.c_str(), 1);
    ASSERT_FALSE(edit({path})) << err_;
    Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
    ASSERT_TRUE(a.ok());
    std::string blob = (*a)->GETBLOB(*(*a)->GetLink(kScript));
    Result<std::string> script = json::Base64Decode(blob.substr(1, blob.size() - 2));
    ASSERT_TRUE(script.ok());
    EXPECT_TRUE(script->ends_with(c.wrote)) << *script;
  }
}

// A cancelled root context stops the editor; the archive stays as it was.
TEST_F(EditTest, CancelledContextStopsTheEditor) {
  const std::string path = recording();
  const std::string before = readFile(path);
  const std::string fifo = dir_ + "/started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("EDITOR", editor("slow", "echo x >> \"$1\"; echo started > " + fifo + "; exec sleep 600").c_str(), 1);
  flags::Context ctx;
  Error e;
  sync::Task run;
  ASSERT_FALSE(run.Start([&] { e = edit({path}, ctx); }));
  {
    std::ifstream started(fifo);  // opens once the editor does
    std::string line;
    std::getline(started, line);
    EXPECT_EQ(line, "started");
  }
  ctx.Cancel();
  run.join();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "editor exited with error: signal: killed");
  EXPECT_EQ(readFile(path), before);
  EXPECT_FALSE(tempLeft());
}

// A write that cannot complete (a file size limit stands in for a full
// disk), and an archive whose bytes were damaged: the rewrite fails and the
// archive stays.
TEST_F(EditTest, RewritesThatCannotComplete) {
  const std::string path = recording();
  const std::string before = readFile(path);
  {
    SCOPED_TRACE("full disk");
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = before.size() / 2;
    void (*xfsz)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Error e = updateArchiveEntry(path, kScript, "// new");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, xfsz);
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find("file too large"), std::string::npos) << e.message();
    EXPECT_EQ(readFile(path), before);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  {
    SCOPED_TRACE("a damaged blob");
    std::string bytes = before;
    bytes[bytes.find(std::string(1000, 'b'))] = 'B';
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    Error e = edit({path});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("update archive: copy blobs/blob_")) << e.message();
    EXPECT_TRUE(e.message().ends_with(": zip: checksum error")) << e.message();
    EXPECT_EQ(readFile(path), bytes);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  {
    SCOPED_TRACE("a truncated archive");
    fs::resize_file(path, before.size() / 2);
    Error e = edit({path});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "open archive: open zip: zip: not a valid zip file");
  }
}

TEST_F(EditTest, UpdatingALinkTheArchiveLacks) {
  const std::string path = recording();
  Error e = updateArchiveEntry(path, "tree/v1/none.js", "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "link tree/v1/none.js not found");
}

}  // namespace
}  // namespace kestrova::edit
