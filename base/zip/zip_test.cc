#include "base/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova::zip {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::string name, content;
  uint32_t mode = 0100644;
  uint16_t method = kStore;
};

std::string build(const std::vector<Item>& items, uint64_t zip64_limit = 0) {
  io::StringWriter out;
  Writer w(out);
  if (zip64_limit) w.SetZip64LimitForTest(zip64_limit);
  for (const Item& it : items) {
    FileHeader h;
    h.name = it.name;
    h.mode = it.mode;
    h.method = it.method;
    h.modified = 1700000000;
    Result<io::Writer*> ew = w.Create(h);
    EXPECT_TRUE(ew.ok()) << ew.error().message();
    if (!ew.ok()) return {};
    // Written in two pieces so the running CRC and sizes are exercised.
    std::string_view c = it.content;
    EXPECT_FALSE((*ew)->Write(c.substr(0, c.size() / 2)));
    EXPECT_FALSE((*ew)->Write(c.substr(c.size() / 2)));
  }
  EXPECT_FALSE(w.Close());
  return out.str();
}

Result<std::string> readEntry(const Reader& r, const File& f) {
  Result<std::unique_ptr<io::ReadCloser>> rc = r.Open(f);
  if (!rc.ok()) return rc.error();
  Result<std::string> all = io::ReadAll(**rc);
  EXPECT_FALSE((*rc)->Close());
  return all;
}

// Runs a shell command, returning its standard output; fails the test on
// a non-zero exit status.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen " << cmd;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zip-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string write(const std::string& name, const std::string& data) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }

 private:
  std::string path_;
};

std::vector<Item> sampleItems() {
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  return {
      {"tree/v1/journal.json", "../../blobs/blob_A", 0120777},
      {"blobs/blob_A", "{\"a\":1}\n"},
      {"blobs/empty", ""},
      {"blobs/big", big, 0100600},
      {"deflated.txt", std::string(5000, 'x') + "tail", 0100644, kDeflate},
      {"ünïcode/名前", "utf8 name"},
  };
}

TEST(ZipTest, RoundTripKeepsNamesContentModesAndTimes) {
  std::vector<Item> items = sampleItems();
  std::string data = build(items);
  MemReaderAt ra(data);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->files().size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const File& f = (*r)->files()[i];
    EXPECT_EQ(f.name, items[i].name);
    EXPECT_EQ(f.mode, items[i].mode);
    EXPECT_EQ(f.method, items[i].method);
    EXPECT_EQ(f.modified, 1700000000);
    EXPECT_EQ(f.uncompressed_size, items[i].content.size());
    Result<std::string> got = readEntry(**r, f);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, items[i].content);
    EXPECT_EQ((*r)->Find(items[i].name), &f);
  }
  EXPECT_TRUE((*r)->files()[0].IsSymlink());
  EXPECT_EQ((*r)->Find("missing"), nullptr);
}

// DOS times are the wall clock of the zone in force when each entry is
// written, also for one second written under one zone after another.
TEST(ZipTest, DosTimesFollowTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // 1700000000 is 2023-11-14 22:13:20 UTC, 2023-11-15 07:13:20 at UTC+9.
  constexpr uint16_t kUTCTime = (22 << 11) | (13 << 5) | 10, kUTCDate = (43 << 9) | (11 << 5) | 14;
  constexpr uint16_t kJSTTime = (7 << 11) | (13 << 5) | 10, kJSTDate = (43 << 9) | (11 << 5) | 15;
  struct {
    const char* tz;
    uint16_t time, date;
  } cases[] = {{"UTC0", kUTCTime, kUTCDate}, {"JST-9", kJSTTime, kJSTDate}, {"UTC0", kUTCTime, kUTCDate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    tzset();
    std::string data = build({{"a", "x"}});
    ASSERT_GE(data.size(), 14u);
    auto u16 = [&](size_t at) {
      return static_cast<uint16_t>(static_cast<uint8_t>(data[at]) | static_cast<uint8_t>(data[at + 1]) << 8);
    };
    EXPECT_EQ(u16(10), c.time);
    EXPECT_EQ(u16(12), c.date);
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(ZipTest, PythonZipfileAndUnzipAcceptTheArchive) {
  TempDir dir;
  std::string path = dir.write("a.zip", build(sampleItems()));
  // testzip() checks every CRC; the mode and link checks read external_attr.
  std::string py = run(
      "python3 -c '\n"
      "import zipfile, sys, stat\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, oct(i.external_attr >> 16), i.compress_type, i.file_size, i.date_time[0])\n"
      "print(z.read(\"tree/v1/journal.json\").decode())\n"
      "' " + path);
  EXPECT_EQ(py,
            "tree/v1/journal.json 0o120777 0 18 2023\n"
            "blobs/blob_A 0o100644 0 8 2023\n"
            "blobs/empty 0o100644 0 0 2023\n"
            "blobs/big 0o100600 0 200000 2023\n"
            "deflated.txt 0o100644 8 5004 2023\n"
            "ünïcode/名前 0o100644 0 9 2023\n"
            "../../blobs/blob_A\n");

  EXPECT_NE(run("unzip -t " + path).find("No errors detected"), std::string::npos);
  std::string listing = run("unzip -Z1 " + path);
  EXPECT_EQ(listing.substr(0, listing.find('\n')), "tree/v1/journal.json");

  std::string out = dir.path() + "/x";
  run("unzip -q " + path + " -d " + out);
  struct stat st;
  ASSERT_EQ(lstat((out + "/tree/v1/journal.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(out + "/tree/v1/journal.json").string(), "../../blobs/blob_A");
  ASSERT_EQ(lstat((out + "/blobs/big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 200000);
  EXPECT_EQ(st.st_mtime, 1700000000);  // from the extended timestamp
}

TEST(ZipTest, ReadsArchivesMadeByOtherTools) {
  TempDir dir;
  dir.write("hello.txt", std::string(3000, 'h'));
  ASSERT_EQ(symlink("hello.txt", (dir.path() + "/link").c_str()), 0);
  run("cd " + dir.path() + " && zip -q -y tool.zip hello.txt link");
  // Python writes duplicate names (with a warning); readers take the first.
  run("python3 -W ignore -c '\n"
      "import zipfile, sys\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\") as z:\n"
      "    z.writestr(\"dup\", \"first\")\n"
      "    z.writestr(\"dup\", \"second\", compress_type=zipfile.ZIP_DEFLATED)\n"
      "' " + dir.path() + "/dup.zip");

  Result<std::unique_ptr<ReadCloser>> tool = ReadCloser::Open(dir.path() + "/tool.zip");
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  const Reader& r = (*tool)->reader();
  const File* hello = r.Find("hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->method, kDeflate);
  EXPECT_EQ(*readEntry(r, *hello), std::string(3000, 'h'));
  const File* link = r.Find("link");
  ASSERT_NE(link, nullptr);
  EXPECT_TRUE(link->IsSymlink());
  EXPECT_EQ(*readEntry(r, *link), "hello.txt");
  EXPECT_FALSE((*tool)->Close());

  Result<std::unique_ptr<ReadCloser>> dup = ReadCloser::Open(dir.path() + "/dup.zip");
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  ASSERT_EQ((*dup)->reader().files().size(), 2u);
  EXPECT_EQ(*readEntry((*dup)->reader(), *(*dup)->reader().Find("dup")), "first");
  EXPECT_FALSE((*dup)->Close());
}

TEST(ZipTest, Zip64RecordsAreWrittenAndRead) {
  // With the limit lowered, sizes and offsets from 100 bytes on use zip64
  // fields; other readers must agree on every byte.
  std::vector<Item> items = {{"small", "abc"}, {"large", std::string(300, 'L')}, {"after", "z"}};
  std::string data = build(items, 100);
  TempDir dir;
  std::string path = dir.write("z64.zip", data);
  EXPECT_EQ(run("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                "print([(i.filename, i.file_size, i.header_offset) for i in z.infolist()])' " + path),
            "[('small', 3, 0), ('large', 300, 63), ('after', 1, 431)]\n");
  EXPECT_NE(run("unzip -t " + path).find("No errors detected"), std::string::npos);

  MemReaderAt ra(data);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(*readEntry(**r, (*r)->files()[i]), items[i].content);
}

TEST(ZipTest, MoreThan65535EntriesUseZip64End) {
  std::vector<Item> items;
  for (int i = 0; i < 65540; ++i) items.push_back({"f" + std::to_string(i), ""});
  std::string data = build(items);
  MemReaderAt ra(data);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->files().size(), 65540u);
  EXPECT_EQ((*r)->files().back().name, "f65539");
  TempDir dir;
  std::string path = dir.write("many.zip", data);
  EXPECT_EQ(run("python3 -c 'import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' " + path),
            "65540\n");
}

// Patches little-endian fields of an archive in place.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ZipTest, DamagedArchivesFailCleanly) {
  std::string good = build({{"a", "hello"}, {"b", std::string(1000, 'b'), 0100644, kDeflate}});
  size_t cd = good.find("PK\x01\x02");
  size_t eocd = good.rfind("PK\x05\x06");
  ASSERT_NE(cd, std::string::npos);

  struct Case {
    std::string name;
    std::string data;
    std::string open_err;  // empty: opening succeeds and reading fails
  };
  std::vector<Case> cases;
  cases.push_back({"empty", "", "zip: not a valid zip file"});
  cases.push_back({"no end record", good.substr(0, eocd), "zip: not a valid zip file"});
  {
    std::string d = good;
    put32(d, eocd + 16, static_cast<uint32_t>(good.size()));  // directory offset past the end
    cases.push_back({"directory offset", d, "zip: not a valid zip file"});
  }
  {
    std::string d = good;
    d[eocd + 10] = '\xff';  // entry count far beyond what the directory holds
    d[eocd + 11] = '\x7f';
    cases.push_back({"absurd count", d, "zip: not a valid zip file"});
  }
  {
    std::string d = good;
    put32(d, cd + 20, 0x7fffffff);  // compressed size of "a"
    put32(d, cd + 24, 0x7fffffff);
    cases.push_back({"absurd size", d, ""});
  }
  {
    std::string d = good;
    put32(d, cd + 42, 0x7ffffff0);  // local header offset of "a"
    cases.push_back({"absurd offset", d, ""});
  }
  {
    std::string d = good;
    d[good.find("hello")] = 'j';
    cases.push_back({"flipped byte", d, ""});
  }
  {
    std::string d = good;
    put32(d, cd + 16, 0);  // crc of "a"
    cases.push_back({"wrong crc", d, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemReaderAt ra(c.data);
    Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(c.data.size()));
    if (!c.open_err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.open_err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<std::string> got = readEntry(**r, (*r)->files()[0]);
    EXPECT_FALSE(got.ok());
  }

  // Every prefix of a good archive fails to open or to read, without crash.
  for (size_t n = 0; n < good.size(); ++n) {
    std::string cut = good.substr(0, n);
    MemReaderAt ra(cut);
    Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(n));
    if (!r.ok()) continue;
    bool failed = false;
    for (const File& f : (*r)->files()) failed |= !readEntry(**r, f).ok();
    EXPECT_TRUE(failed) << "prefix " << n;
  }
}

// A deflated entry inflates to its declared size and no further, and a
// declared size that its data cannot reach is refused before inflating.
TEST(ZipTest, InflatingStopsAtTheDeclaredSize) {
  const std::string zeros(4 << 20, '\0');
  const std::string good = build({{"bomb", zeros, 0100644, kDeflate}});
  const size_t cd = good.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  ASSERT_LT(good.size(), 64u << 10);  // the data compress well
  struct {
    const char* name;
    uint32_t declared;
    uint64_t most;      // bytes the reader may hand out
    const char* err;  // at Open or at the end of reading; empty: read whole
  } cases[] = {
      {"as written", 4u << 20, 4u << 20, ""},
      {"declared smaller", 1u << 20, 1u << 20, "zip: not a valid zip file"},
      {"declared beyond the data", 0xFFFFFFF0u, 0, "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string d = good;
    put32(d, cd + 24, c.declared);
    MemReaderAt ra(d);
    Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(d.size()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<std::unique_ptr<io::ReadCloser>> rc = (*r)->Open((*r)->files()[0]);
    Error err = rc.ok() ? Error() : rc.error();
    uint64_t got = 0;
    std::string buf(64 << 10, '\0');
    while (!err) {
      Result<size_t> n = (*rc)->Read(buf);
      if (!n.ok()) {
        if (!Is(n.error(), ErrEOF())) err = n.error();
        break;
      }
      got += *n;
    }
    EXPECT_LE(got, c.most);
    EXPECT_EQ(err ? err.message() : "", c.err);
  }
}

TEST(ZipTest, ChecksumMismatchIsAReadErrorAtTheEnd) {
  std::string data = build({{"a", "hello"}});
  data[data.find("hello")] = 'j';
  MemReaderAt ra(data);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(r.ok());
  Result<std::unique_ptr<io::ReadCloser>> rc = (*r)->Open((*r)->files()[0]);
  ASSERT_TRUE(rc.ok());
  char buf[16];
  Result<size_t> n = (*rc)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "jello");
  n = (*rc)->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), ErrChecksum()));
}

// Entries on both sides of the size read in one piece with their header
// read back whole, and a corrupted one on either side fails at its end.
TEST(ZipTest, SmallAndLargeEntriesReadAlike) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{70000}}) {
    SCOPED_TRACE(size);
    std::string body(size, 'x');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
    std::string data = build({{"first", "1"}, {"entry", body}, {"last", "2"}});
    MemReaderAt ra(data);
    Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(r.ok());
    Result<std::unique_ptr<io::ReadCloser>> rc = (*r)->Open((*r)->files()[1]);
    ASSERT_TRUE(rc.ok());
    Result<std::string> got = io::ReadAll(**rc);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, body);
    if (size == 0) continue;
    std::string bad = data;
    bad[bad.find(body)] = '#';
    MemReaderAt rb(bad);
    Result<std::unique_ptr<Reader>> rbad = Reader::New(rb, static_cast<int64_t>(bad.size()));
    ASSERT_TRUE(rbad.ok());
    Result<std::unique_ptr<io::ReadCloser>> cbad = (*rbad)->Open((*rbad)->files()[1]);
    ASSERT_TRUE(cbad.ok());
    EXPECT_TRUE(Is(io::ReadAll(**cbad).error(), ErrChecksum()));
  }
}

// ReadSmall gives what Open would, in the order asked, for entries read
// together or across reads; large entries are left to Open, and a damaged
// one fails on its own without spoiling its neighbours.
TEST(ZipTest, ReadSmallReadsManyEntriesAtOnce) {
  std::vector<Item> items;
  for (int i = 0; i < 3000; ++i) {
    std::string body = "entry " + std::to_string(i) + std::string(i % 200, 'x');
    if (i == 1500) body = std::string(20000, 'L');  // too large: left to Open
    if (i == 2000) body = "damaged here";
    items.push_back(Item{"tree/e" + std::to_string(i), body});
    if (i == 2500) items.back().method = kDeflate;  // compressed: left to Open
  }
  std::string data = build(items);
  data[data.find("damaged here")] ^= 0x20;
  MemReaderAt ra(data);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(r.ok());
  std::vector<const File*> asked;
  for (const File& f : (*r)->files()) asked.push_back(&f);
  std::reverse(asked.begin(), asked.end());  // any order
  std::vector<std::optional<Result<std::string>>> got = (*r)->ReadSmall(asked);
  ASSERT_EQ(got.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    const std::string& name = asked[i]->name;
    SCOPED_TRACE(name);
    if (name == "tree/e1500" || name == "tree/e2500") {
      EXPECT_FALSE(got[i].has_value());
      continue;
    }
    ASSERT_TRUE(got[i].has_value());
    if (name == "tree/e2000") {
      ASSERT_FALSE(got[i]->ok());
      EXPECT_TRUE(Is(got[i]->error(), ErrChecksum()));
      continue;
    }
    ASSERT_TRUE(got[i]->ok()) << got[i]->error().message();
    size_t n = std::stoul(name.substr(6));
    EXPECT_EQ(**got[i], items[n].content);
  }
}

// Small entries close together come in with one read; a large entry
// between two of them is not read to reach the second.
TEST(ZipTest, ReadSmallSkipsLargeGaps) {
  // Counts the reads and the bytes they take.
  class CountingReaderAt final : public io::ReaderAt {
   public:
    explicit CountingReaderAt(std::string_view data) : mem_(data) {}
    Error ReadAt(std::span<char> buf, int64_t off) const override {
      ++reads;
      bytes += buf.size();
      return mem_.ReadAt(buf, off);
    }
    mutable size_t reads = 0, bytes = 0;

   private:
    MemReaderAt mem_;
  };
  struct {
    const char* name;
    size_t between;  // bytes of the entry between the two asked for
    size_t reads;
  } cases[] = {{"adjacent", 100, 1}, {"a body between", 100000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = build({{"a", "first"}, {"b", std::string(c.between, 'x')}, {"c", "second"}});
    CountingReaderAt ra(data);
    Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(r.ok());
    std::vector<const File*> asked = {(*r)->Find("a"), (*r)->Find("c")};
    ra.reads = ra.bytes = 0;
    std::vector<std::optional<Result<std::string>>> got = (*r)->ReadSmall(asked);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_TRUE(got[0] && got[0]->ok() && got[1] && got[1]->ok());
    EXPECT_EQ(**got[0], "first");
    EXPECT_EQ(**got[1], "second");
    EXPECT_EQ(ra.reads, c.reads);
    EXPECT_LT(ra.bytes, 1000 + (c.reads == 1 ? c.between : 0));
  }
}

TEST(ZipTest, RawCopyKeepsEncodedData) {
  std::vector<Item> items = sampleItems();
  std::string src = build(items);
  MemReaderAt ra(src);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(src.size()));
  ASSERT_TRUE(r.ok());
  io::StringWriter out;
  Writer w(out);
  for (const File& f : (*r)->files()) {
    Result<io::Writer*> ew = w.CreateRaw(f);
    ASSERT_TRUE(ew.ok());
    Result<std::unique_ptr<io::ReadCloser>> raw = (*r)->OpenRaw(f);
    ASSERT_TRUE(raw.ok());
    ASSERT_TRUE(io::Copy(**ew, **raw).ok());
  }
  ASSERT_FALSE(w.Close());
  MemReaderAt ra2(out.str());
  Result<std::unique_ptr<Reader>> r2 = Reader::New(ra2, static_cast<int64_t>(out.str().size()));
  ASSERT_TRUE(r2.ok());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(*readEntry(**r2, (*r2)->files()[i]), items[i].content);

  // A raw entry whose data is shorter than declared is refused.
  Writer w2(out);
  FileHeader h;
  h.name = "x";
  h.compressed_size = h.uncompressed_size = 10;
  Result<io::Writer*> ew = w2.CreateRaw(h);
  ASSERT_TRUE(ew.ok());
  EXPECT_FALSE((*ew)->Write("short"));
  EXPECT_TRUE(w2.Close());
}

// CopyEntry renames and restamps an entry and keeps its bytes; a stored
// entry whose bytes were damaged fails the copy at its end.
TEST(ZipTest, CopyEntryChecksStoredData) {
  std::vector<Item> items = sampleItems();
  std::string src = build(items);
  MemReaderAt ra(src);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(src.size()));
  ASSERT_TRUE(r.ok());
  io::StringWriter out;
  Writer w(out);
  for (const File& f : (*r)->files()) {
    FileHeader h;
    h.name = "copy/" + f.name;
    h.mode = 0100600;
    ASSERT_FALSE(CopyEntry(**r, f, w, h));
  }
  ASSERT_FALSE(w.Close());
  MemReaderAt ra2(out.str());
  Result<std::unique_ptr<Reader>> r2 = Reader::New(ra2, static_cast<int64_t>(out.str().size()));
  ASSERT_TRUE(r2.ok());
  for (size_t i = 0; i < items.size(); ++i) {
    const File& f = (*r2)->files()[i];
    SCOPED_TRACE(items[i].name);
    EXPECT_EQ(f.name, "copy/" + items[i].name);
    EXPECT_EQ(f.method, items[i].method);
    EXPECT_EQ(f.mode, 0100600u);
    EXPECT_FALSE(f.modified);
    EXPECT_EQ(*readEntry(**r2, f), items[i].content);
  }

  std::string damaged = src;
  damaged[damaged.find("{\"a\":1}")] = '[';
  MemReaderAt ra3(damaged);
  Result<std::unique_ptr<Reader>> r3 = Reader::New(ra3, static_cast<int64_t>(damaged.size()));
  ASSERT_TRUE(r3.ok());
  io::StringWriter out3;
  Writer w3(out3);
  FileHeader h;
  h.name = "x";
  Error e = CopyEntry(**r3, *(*r3)->Find("blobs/blob_A"), w3, h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "copy blobs/blob_A: zip: checksum error");
}

TEST(ZipTest, ConcurrentReadersShareOneArchive) {
  std::vector<Item> items;
  for (int i = 0; i < 8; ++i) items.push_back({"e" + std::to_string(i), std::string(100000 + i, 'a' + i)});
  std::string data = build(items);
  MemReaderAt ra(data);
  Result<std::unique_ptr<Reader>> r = Reader::New(ra, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(r.ok());
  std::vector<std::thread> threads;
  std::vector<int> ok(items.size());
  for (size_t t = 0; t < items.size(); ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 5; ++rep) {
        Result<std::string> got = readEntry(**r, (*r)->files()[(t + rep) % items.size()]);
        ok[t] += got.ok() && *got == items[(t + rep) % items.size()].content;
      }
    });
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 5);
}

}  // namespace
}  // namespace kestrova::zip
