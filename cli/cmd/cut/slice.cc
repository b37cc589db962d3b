// One run of cut: read the input, choose the slice, write it into a new
// workspace and pack that, with the input's blobs it takes, into the -o
// file. The -o file replaces the old file in one step once complete, so -o
// may name the input.

#include "base/proc/heap.h"
#include "cli/cmd/cut/command.h"
#include "cli/cmd/cut/slice.h"
#include "cli/logging/log.h"

namespace kestrova::cut {

namespace {

// Passes every byte on and counts them: the size of the archive written.
class Counter final : public io::Writer {
 public:
  explicit Counter(io::Writer& dst) : dst_(dst) {}
  Error Write(std::string_view data) override {
    if (Error e = dst_.Write(data)) return e;
    size += static_cast<int64_t>(data.size());
    return {};
  }
  int64_t size = 0;

 private:
  io::Writer& dst_;
};

// The output workspace lives as long as the run, and its directory goes
// with it.
struct OutWorkspace : Out {
  ~OutWorkspace() {
    if (workspace) (void)workspace->Close();
  }
};

Error readInput(In& in, const Command& c) {
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(c.input);
  if (!a.ok()) return Wrap(a.error(), "open archive");
  in.archive = std::move(*a);
  if (Error e = ReadJournal(in)) return e;
  if (Error e = ResolveWindow(in, c.start, c.end)) return e;
  return ReadExchanges(in);
}

Error writeSlice(In& in, Out& out) {
  Result<std::unique_ptr<storage::Workspace>> ws = storage::NewWorkspace();
  if (!ws.ok()) return Wrap(ws.error(), "create workspace");
  out.workspace = std::move(*ws);
  out.overlay = std::make_unique<storage::Overlay>(*in.archive);
  if (Error e = WriteBrowserRecord(in, out)) return e;
  if (Error e = SelectExchanges(in, out)) return e;
  if (Error e = WriteExchanges(in, out)) return e;
  if (Error e = SelectEvents(in, out)) return e;
  if (Error e = WriteJournal(out)) return e;
  SelectSeed(in, out);
  if (Error e = WriteSeed(out)) return e;
  return WriteKernel(in, out);
}

Error writeArchive(const Out& out, const std::string& path) {
  logging::Info("writing output archive", {{"path", path}});
  Result<std::unique_ptr<storage::FileReplacement>> file = storage::FileReplacement::Create(path);
  if (!file.ok()) return Wrap(file.error(), "create output file");
  Counter counter(**file);
  if (Error e = out.workspace->Pack(counter, out.overlay.get())) return Wrap(e, "pack workspace");
  if (Error e = (*file)->Close()) return Wrap(e, "write output file");
  if (Error e = (*file)->Commit()) return Wrap(e, "write output file");
  logging::Info("wrote output archive", {{"path", path}, {"size", counter.size}});
  return {};
}

}  // namespace

Error Command::entrypoint(const flags::Context&, const std::vector<std::string>&) {
  // A cut holds the journal and the small records of the whole input: tens
  // of megabytes in small blocks, which the heap faults in fastest in huge
  // pages. Before Init, which starts the log's thread.
  proc::PreferHugeHeap();
  logging::Init();
  logging::LogStarting();
  Error err = Slice();
  logging::Finish();
  return err;
}

Error Command::Slice() const {
  if (input.empty()) return Error::New("missing -i");
  if (output.empty()) return Error::New("missing -o");
  In in;
  if (Error e = readInput(in, *this)) return e;
  OutWorkspace out;
  if (Error e = writeSlice(in, out)) return e;
  return writeArchive(out, output);
}

}  // namespace kestrova::cut
