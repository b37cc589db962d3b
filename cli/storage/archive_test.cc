#include <re2/re2.h>
#include <sys/stat.h>

#include <thread>

#include "base/io/fd.h"
#include "base/zip/zip.h"
#include "cli/storage/testutil.h"

namespace kestrova::storage {
namespace {

namespace fs = std::filesystem;

using ArchiveTest = StorageTest;

std::unique_ptr<Archive> open(const std::string& path) {
  Result<std::unique_ptr<Archive>> a = NewArchive(path);
  EXPECT_TRUE(a.ok()) << a.error().message();
  return a.ok() ? std::move(*a) : nullptr;
}

// An archive of the given entries, written directly (names unchecked).
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  io::StringWriter out;
  zip::Writer w(out);
  for (const auto& [name, content] : entries) {
    zip::FileHeader h;
    h.name = name;
    Result<io::Writer*> ew = w.Create(h);
    EXPECT_TRUE(ew.ok());
    EXPECT_FALSE((*ew)->Write(content));
  }
  EXPECT_FALSE(w.Close());
  return out.str();
}

std::unique_ptr<Archive> fromMemory(const std::string& data) {
  Result<std::unique_ptr<Archive>> a = NewArchiveFromMemory("mem", data);
  EXPECT_TRUE(a.ok()) << a.error().message();
  return a.ok() ? std::move(*a) : nullptr;
}

TEST_F(ArchiveTest, PackPutsTreeFirstAndStoresLinksAsLinks) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  std::string journal = link(*ws, "tree/v1/journal.json", "{\"type\":\"x\"}\n");
  link(*ws, "tree/v1/version.json", "{}");
  link(*ws, "tree/v1/runtime/entrypoint.js", "// script");
  std::string ex = link(*ws, "tree/v1/exchanges/ex_A.json", "{\"exchange\":1}");
  link(*ws, "tree/v1/exchanges/ex_B.json", "{}");
  std::string orphan = put(*ws, "nobody links me");
  std::string tags = *ws->GetLink("tree/v1/tags.json");
  std::string path = packTo(*ws, "out.kestrova");

  std::vector<std::string> want_tree = {"tree/v1/exchanges/ex_A.json", "tree/v1/exchanges/ex_B.json",
                                        "tree/v1/journal.json", "tree/v1/runtime/entrypoint.js",
                                        "tree/v1/tags.json", "tree/v1/version.json"};
  std::string listing = run("unzip -Z1 " + path);
  std::string want;
  for (const auto& n : want_tree) want += n + "\n";
  std::vector<std::string> blobs;
  for (const auto& e : fs::directory_iterator(ws->Root() + "/blobs")) blobs.push_back("blobs/" + e.path().filename().string());
  std::sort(blobs.begin(), blobs.end());
  for (const auto& n : blobs) want += n + "\n";
  EXPECT_EQ(listing, want);
  EXPECT_NE(listing.find("blobs/" + orphan), std::string::npos);

  // Python agrees on every CRC and sees stored symlinks without directories.
  std::string py = run(
      "python3 -c '\n"
      "import zipfile, sys, stat\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    assert not i.is_dir() and i.compress_type == 0, i.filename\n"
      "    m = i.external_attr >> 16\n"
      "    assert stat.S_ISLNK(m) == i.filename.startswith(\"tree/\"), i.filename\n"
      "    assert stat.S_ISREG(m) == i.filename.startswith(\"blobs/\"), i.filename\n"
      "print(z.read(\"tree/v1/journal.json\").decode())\n"
      "' " + path);
  EXPECT_EQ(py, "../../blobs/" + journal + "\n");

  // unzip recreates the links, which then resolve to the blobs.
  std::string out = dir_ + "/x";
  run("unzip -q " + path + " -d " + out);
  struct stat st;
  ASSERT_EQ(lstat((out + "/tree/v1/exchanges/ex_A.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(out + "/tree/v1/exchanges/ex_A.json").string(), "../../../blobs/" + ex);
  EXPECT_EQ(readFile(out + "/tree/v1/exchanges/ex_A.json"), "{\"exchange\":1}");

  auto a = open(path);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Path(), path);
  EXPECT_EQ(*a->GetLink("tree/v1/tags.json"), tags);
  Result<std::map<std::string, std::string>> t = a->Tags();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), 1u);
  EXPECT_TRUE(t->count("started_at"));
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(ws->Close());
}

TEST_F(ArchiveTest, PackingStopsAtFilesItCannotPackButLeavesAValidZip) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  link(*ws, "tree/v1/journal.json", "j");
  ASSERT_EQ(mkfifo((ws->Root() + "/blobs/zz_fifo").c_str(), 0600), 0);
  io::StringWriter out;
  Error e = ws->Pack(out);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "add to zip blobs/zz_fifo: create zip header: blobs/zz_fifo: not a regular file or symbolic link");
  auto a = fromMemory(out.str());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->GetLink("tree/v1/journal.json").ok());
  EXPECT_FALSE(ws->Close());
}

TEST_F(ArchiveTest, ReadingBlobsAndLinks) {
  auto a = fromMemory(zipOf({
      {"tree/v1/bare.json", "blob_BARE\n"},
      {"tree/v1/journal.json", "../../blobs/blob_J"},
      {"tree/v1/exchanges/ex_1.json", "../../../blobs/blob_E1"},
      {"tree/v1/exchanges/ex_2.json", "../../../blobs/blob_E2"},
      {"tree/v1/exchanges/sub/x.json", "../../../../blobs/blob_X"},
      {"blobs/blob_J", "journal bytes"},
      {"blobs/blob_EMPTY", ""},
      {"blobs/blob_J", "second of the name"},
  }));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->GetLink("tree/v1/bare.json"), "blob_BARE");
  EXPECT_EQ(*a->GetLink("tree/v1/journal.json"), "blob_J");

  Result<std::unique_ptr<io::ReadCloser>> blob = a->GetBlob("blob_J");
  ASSERT_TRUE(blob.ok());
  EXPECT_EQ(*io::ReadAll(**blob), "journal bytes");  // the first of two entries
  EXPECT_FALSE((*blob)->Close());

  EXPECT_EQ(a->GETBLOB("blob_J"), "\"am91cm5hbCBieXRlcw==\"");
  EXPECT_EQ(a->GETBLOB("blob_EMPTY"), "\"\"");
  EXPECT_EQ(a->GETBLOB("blob_NONE"), "null");
  EXPECT_EQ(a->GETLINK("tree/v1/journal.json"), "\"blob_J\"");
  EXPECT_EQ(a->GETLINK("tree/v1/missing.json"), "null");

  Result<std::string> missing = a->GetLink("tree/v1/missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open link: open tree/v1/missing.json: file does not exist");
  Result<std::unique_ptr<io::ReadCloser>> nob = a->GetBlob("blob_NONE");
  ASSERT_FALSE(nob.ok());
  EXPECT_EQ(nob.error().message(), "open blob: open blobs/blob_NONE: file does not exist");

  // Sizes as the directory states them, and many small blobs read at once
  // (each by its index in the list; none for a missing one).
  EXPECT_EQ(a->BlobSize("blob_J"), std::optional<uint64_t>(13));
  EXPECT_EQ(a->BlobSize("blob_EMPTY"), std::optional<uint64_t>(0));
  EXPECT_EQ(a->BlobSize("blob_NONE"), std::nullopt);
  EXPECT_EQ(a->BlobSize("../tree/v1/bare.json"), std::nullopt);
  const std::string ids[] = {"blob_NONE", "blob_J", "blob_EMPTY"};
  std::map<size_t, std::string> read;
  a->VisitSmallBlobs(ids, [&](size_t i, std::string_view data) { read[i] = std::string(data); });
  EXPECT_EQ(read, (std::map<size_t, std::string>{{1, "journal bytes"}, {2, ""}}));

  Result<std::map<std::string, std::string>> ex = a->ListLinks("tree/v1/exchanges/*");
  ASSERT_TRUE(ex.ok()) << ex.error().message();
  EXPECT_EQ(*ex, (std::map<std::string, std::string>{{"tree/v1/exchanges/ex_1.json", "blob_E1"},
                                                      {"tree/v1/exchanges/ex_2.json", "blob_E2"}}));
  Result<std::map<std::string, std::string>> all = a->ListLinks("");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 5u);

  Result<std::map<std::string, std::string>> bad = a->ListLinks("[");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad pattern \"[\": syntax error in pattern");
  EXPECT_TRUE(Is(bad.error(), ErrBadPattern()));

  // Without tree entries nothing is matched, so nothing judges the pattern.
  auto blobs_only = fromMemory(zipOf({{"blobs/blob_A", "a"}}));
  ASSERT_TRUE(blobs_only);
  Result<std::map<std::string, std::string>> none = blobs_only->ListLinks("[");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Result<std::map<std::string, std::string>> tags = blobs_only->Tags();
  ASSERT_TRUE(tags.ok());
  EXPECT_TRUE(tags->empty());
}

TEST_F(ArchiveTest, UncleanNamesAreNeverServed) {
  // Entries may carry any name; lookups of unclean paths must not reach them.
  auto a = fromMemory(zipOf({
      {"/tree/abs", "blob_ABS"},
      {"tree//empty", "blob_EMPTY"},
      {"tree/./dot", "blob_DOT"},
      {"tree/../up", "blob_UP"},
      {"blobs/../tree/x", "secret"},
  }));
  ASSERT_TRUE(a);
  for (std::string p : {"/tree/abs", "tree//empty", "tree/./dot", "tree/../up"}) {
    SCOPED_TRACE(p);
    Result<std::string> r = a->GetLink(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "open link: open " + p + ": invalid argument");
    EXPECT_EQ(a->GETLINK(p), "null");
  }
  EXPECT_FALSE(a->GetBlob("../tree/x").ok());
  EXPECT_EQ(a->GETBLOB("../tree/x"), "null");
  // ListLinks visits the odd tree entries and reports them.
  Result<std::map<std::string, std::string>> all = a->ListLinks("");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "get link tree//empty: open link: open tree//empty: invalid argument");
}

TEST_F(ArchiveTest, DamagedArchivesGiveClearErrors) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  std::string id = link(*ws, "tree/v1/journal.json", std::string(10000, 'j'));
  io::StringWriter out;
  ASSERT_FALSE(ws->Pack(out));
  ASSERT_FALSE(ws->Close());
  const std::string& good = out.str();

  std::string cut_path = dir_ + "/cut.kestrova";
  std::ofstream(cut_path, std::ios::binary) << good.substr(0, good.size() - 30);
  Result<std::unique_ptr<Archive>> cut = NewArchive(cut_path);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "open zip: zip: not a valid zip file");

  Result<std::unique_ptr<Archive>> missing = NewArchive(dir_ + "/nope.kestrova");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open zip: open " + dir_ + "/nope.kestrova: no such file or directory");

  std::string flipped = good;
  flipped[flipped.find(std::string(100, 'j')) + 50] = 'k';
  auto a = fromMemory(flipped);
  ASSERT_TRUE(a);
  Result<std::unique_ptr<io::ReadCloser>> r = a->GetBlob(id);
  ASSERT_TRUE(r.ok());
  Result<std::string> all = io::ReadAll(**r);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().message(), "zip: checksum error");
  EXPECT_EQ(a->GETBLOB(id), "null");
}

// Blobs borrowed from another archive are packed among the workspace's own
// in name order, stored, with their content read (and checked) only then.
TEST_F(ArchiveTest, PackTakesBorrowedBlobs) {
  io::StringWriter src;
  {
    zip::Writer w(src);
    for (auto [name, method] : {std::pair{"blobs/blob_S", zip::kStore}, std::pair{"blobs/blob_D", zip::kDeflate}}) {
      zip::FileHeader h;
      h.name = name;
      h.method = method;
      h.mode = 0100600;
      Result<io::Writer*> ew = w.Create(h);
      ASSERT_TRUE(ew.ok());
      ASSERT_FALSE((*ew)->Write(std::string(5000, name[11])));
    }
    ASSERT_FALSE(w.Close());
  }
  auto from = fromMemory(src.str());
  ASSERT_TRUE(from);
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  Overlay borrowed(*from);
  Result<std::string> s = borrowed.Borrow("blob_S");
  std::string own = link(*ws, "tree/v1/journal.json", "own");
  Result<std::string> d = borrowed.Borrow("blob_D");
  ASSERT_TRUE(s.ok() && d.ok());
  Result<std::string> missing = borrowed.Borrow("blob_X");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open blob: open blobs/blob_X: file does not exist");
  EXPECT_FALSE(borrowed.Borrow("../tree/x").ok());

  std::string path = dir_ + "/out.kestrova";
  {
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(ws->Pack(**f, &borrowed));
    ASSERT_FALSE((*f)->Close());
  }
  std::vector<std::string> blobs = {"blobs/" + *s, "blobs/" + own, "blobs/" + *d};
  std::string tags = "blobs/" + *ws->GetLink("tree/v1/tags.json");
  blobs.push_back(tags);
  std::sort(blobs.begin(), blobs.end());
  std::string want = "tree/v1/journal.json\ntree/v1/tags.json\n";
  for (const std::string& b : blobs) want += b + "\n";
  EXPECT_EQ(run("unzip -Z1 " + path), want);
  EXPECT_EQ(run("unzip -Z " + path + " blobs/" + *d).find("defN"), std::string::npos) << "stored, not deflated";
  auto out = open(path);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->GETBLOB(*s), json::Quote(json::Base64Encode(std::string(5000, 'S'))));
  EXPECT_EQ(out->GETBLOB(*d), json::Quote(json::Base64Encode(std::string(5000, 'D'))));
  EXPECT_FALSE(ws->Close());

  // A borrowed blob whose bytes were damaged fails the pack.
  std::string flipped = src.str();
  flipped[flipped.find(std::string(100, 'S')) + 50] = 'T';
  auto damaged = fromMemory(flipped);
  ASSERT_TRUE(damaged);
  auto ws2 = newWorkspace();
  ASSERT_TRUE(ws2);
  Overlay bad(*damaged);
  Result<std::string> b = bad.Borrow("blob_S");
  ASSERT_TRUE(b.ok());
  io::StringWriter sink;
  Error e = ws2->Pack(sink, &bad);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "add to zip blobs/" + *b + ": copy blobs/blob_S: zip: checksum error");
  EXPECT_FALSE(ws2->Close());
}

// Records held in memory are packed exactly as the same records written
// into the workspace would be: same modes, same link targets, content as
// given. A name both on disk and held fails the pack.
TEST_F(ArchiveTest, PackTakesHeldRecordsAsIfWritten) {
  // A mask that tells the modes apart (with 022, 0666 and 0644 both give 0644).
  struct Mask {
    mode_t old = ::umask(002);
    ~Mask() { ::umask(old); }
  } mask;
  auto from = fromMemory(zipOf({}));
  ASSERT_TRUE(from);
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  Overlay held(*from);
  std::string disk = link(*ws, "tree/v1/exchanges/ex_A.json", "{\"a\":1}\n");
  std::string mem = held.PutBlob("{\"b\":2}\n");
  ASSERT_FALSE(held.SetLink("tree/v1/exchanges/ex_B.json", "blob_old"));
  ASSERT_FALSE(held.SetLink("tree/v1/exchanges/ex_B.json", mem)) << "a later link replaces a held one";
  for (auto [path, blob] : {std::pair{"/tree/x", "blob_1"}, {"tree/../x", "blob_1"}, {"tree/x", "../blob_1"}}) {
    SCOPED_TRACE(path);
    Error e = held.SetLink(path, blob);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("calc rel path: invalid ")) << e.message();
  }
  std::string path = dir_ + "/out.kestrova";
  {
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(ws->Pack(**f, &held));
    ASSERT_FALSE((*f)->Close());
  }
  auto out = open(path);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->GETLINK("tree/v1/exchanges/ex_B.json"), json::Quote(mem));
  EXPECT_EQ(out->GETBLOB(mem), json::Quote(json::Base64Encode("{\"b\":2}\n")));
  Result<std::unique_ptr<zip::ReadCloser>> z = zip::ReadCloser::Open(path);
  ASSERT_TRUE(z.ok());
  auto entry = [&](const std::string& name) -> zip::File {
    const zip::File* f = (*z)->reader().Find(name);
    EXPECT_NE(f, nullptr) << name;
    return f ? *f : zip::File{};
  };
  const zip::File disk_link = entry("tree/v1/exchanges/ex_A.json"), mem_link = entry("tree/v1/exchanges/ex_B.json");
  EXPECT_EQ(mem_link.mode, disk_link.mode);
  EXPECT_EQ(mem_link.method, disk_link.method);
  EXPECT_EQ(entry("blobs/" + mem).mode, entry("blobs/" + disk).mode);
  EXPECT_EQ(run("unzip -p " + path + " tree/v1/exchanges/ex_B.json"), "../../../blobs/" + mem);

  ASSERT_FALSE(held.SetLink("tree/v1/exchanges/ex_A.json", mem));
  io::StringWriter sink;
  Error e = ws->Pack(sink, &held);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "add to zip tree/v1/exchanges/ex_A.json: in the workspace and in its overlay");
  EXPECT_FALSE(ws->Close());
}

// The workspace's files, the borrowed blobs and the held records go into
// one order: every tree/ entry first, then the rest, each by name, also
// where the parts' names interleave ("tree/v1-x" sorts before "tree/v1/").
TEST_F(ArchiveTest, PackOrdersAllItsPartsTogether) {
  auto from = fromMemory(zipOf({{"blobs/blob_1", "one"}, {"blobs/blob_2", "two"}}));
  ASSERT_TRUE(from);
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  Overlay overlay(*from);
  std::vector<std::string> names = {"tree/v1/tags.json"};
  for (const std::string path : {"tree/v1/b", "tree/v1-x/a", "tree/w"})
    names.push_back(path), names.push_back("blobs/" + link(*ws, path, path));
  for (const std::string path : {"tree/v1/a", "tree/v1-y", "tree/v1/c/d", "tree/a"}) {
    std::string id = overlay.PutBlob(path);
    ASSERT_FALSE(overlay.SetLink(path, id));
    names.push_back(path), names.push_back("blobs/" + id);
  }
  for (const char* id : {"blob_2", "blob_1", "blob_2"}) {
    Result<std::string> b = overlay.Borrow(id);
    ASSERT_TRUE(b.ok());
    names.push_back("blobs/" + *b);
  }
  names.push_back("blobs/" + *ws->GetLink("tree/v1/tags.json"));
  std::string path = dir_ + "/out.kestrova";
  {
    Result<std::unique_ptr<io::File>> f = io::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(ws->Pack(**f, &overlay));
    ASSERT_FALSE((*f)->Close());
  }
  std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("tree/"); });
  auto tree_end = std::find_if(names.begin(), names.end(), [](const std::string& n) { return !n.starts_with("tree/"); });
  std::sort(names.begin(), tree_end);
  std::sort(tree_end, names.end());
  std::string want;
  for (const std::string& n : names) want += n + "\n";
  EXPECT_EQ(run("unzip -Z1 " + path), want);
  EXPECT_FALSE(ws->Close());
}

TEST_F(ArchiveTest, MatchTagsAppliesEveryFilter) {
  auto a = fromMemory(zipOf({
      {"tree/v1/tags.json", "../../blobs/blob_T"},
      {"blobs/blob_T", R"({"site":"www.example.com","num_events":"12"})"},
  }));
  ASSERT_TRUE(a);
  auto re = [](const char* p) { return std::make_shared<RE2>(p); };
  struct {
    const char* name;
    std::vector<TagFilter> filters;
    bool want;
  } cases[] = {
      {"none", {}, true},
      {"substring", {{"site", re("example"), false}}, true},
      {"anchored miss", {{"site", re("^example"), false}}, false},
      {"negated match", {{"site", re("example"), true}}, false},
      {"missing tag", {{"browser", re(".*"), false}}, false},
      {"missing tag negated", {{"browser", re(".*"), true}}, true},
      {"all must pass", {{"site", re("com$"), false}, {"num_events", re("^1[0-9]$"), false}}, true},
      {"second fails", {{"site", re("com$"), false}, {"num_events", re("^9"), false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<bool> m = a->MatchTags(c.filters);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(*m, c.want);
  }
  auto broken = fromMemory(zipOf({{"tree/v1/tags.json", "blob_T"}, {"blobs/blob_T", "[1]"}}));
  Result<bool> m = broken->MatchTags({});
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().message().starts_with("decode tags: ")) << m.error().message();
}

TEST_F(ArchiveTest, ConcurrentReadsOfOneArchive) {
  auto ws = newWorkspace();
  ASSERT_TRUE(ws);
  std::vector<std::pair<std::string, std::string>> blobs;
  for (int i = 0; i < 8; ++i) {
    std::string content(50000 + i, static_cast<char>('a' + i));
    blobs.emplace_back(link(*ws, "tree/v1/b" + std::to_string(i), content), content);
  }
  std::string path = packTo(*ws, "conc.kestrova");
  ASSERT_FALSE(ws->Close());
  auto a = open(path);
  ASSERT_TRUE(a);
  std::vector<std::thread> threads;
  std::vector<int> good(blobs.size());
  for (size_t t = 0; t < blobs.size(); ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 4; ++rep) {
        const auto& [id, content] = blobs[(t + rep) % blobs.size()];
        Result<std::unique_ptr<io::ReadCloser>> r = a->GetBlob(id);
        if (!r.ok()) continue;
        Result<std::string> all = io::ReadAll(**r);
        good[t] += all.ok() && *all == content && !(*r)->Close();
        good[t] += *a->GetLink("tree/v1/b" + std::to_string(t)) == blobs[t].first;
      }
    });
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 8);
  EXPECT_FALSE(a->Close());
}

TEST(MatchTest, ShellPatterns) {
  struct {
    const char *pattern, *name;
    bool match;
    bool bad;
  } cases[] = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a☺b", true, false},
      {"a[^a]b", "a☺b", true, false},
      {"a???b", "a☺b", false, false},
      {"a[\\-]b", "a-b", true, false},
      {"[x\\-]", "z", false, false},
      {"a?b", "a/b", false, false},
      {"tree/v1/exchanges/*", "tree/v1/exchanges/ex_1.json", true, false},
      {"tree/v1/exchanges/*", "tree/v1/exchanges/sub/x.json", false, false},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"*x[", "xxx", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    Result<bool> m = Match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(m.ok());
      EXPECT_TRUE(Is(m.error(), ErrBadPattern()));
      continue;
    }
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, c.match);
  }
}

}  // namespace
}  // namespace kestrova::storage
