// Record mode: one browser session recorded into a workspace, then
// finalised and packed into the -o archive file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/io/fd.h"
#include "base/sync/sync.h"
#include "cli/bridge/recorder.h"
#include "cli/browser/browser.h"
#include "cli/cmd/run/command.h"
#include "cli/cmd/run/signal_watch.h"
#include "cli/logging/log.h"
#include "cli/storage/storage.h"

namespace kestrova::run {

namespace {

// The archive is written to a hidden file beside -o and renamed over it
// only once whole and read back: a failed or interrupted run neither leaves
// a partial archive at -o nor truncates one already there. Made before the
// browser starts, the file also proves that -o can be written.
struct PendingArchive {
  std::string path;
  std::unique_ptr<io::File> file;
  ~PendingArchive() {
    if (file) ::unlink(path.c_str());  // never renamed into place
  }
};

Result<std::unique_ptr<PendingArchive>> createPendingArchive(const std::string& output) {
  struct stat st;
  if (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return PathError("create", output, EISDIR);
  const size_t slash = output.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : output.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? output : output.substr(slash + 1);
  auto p = std::make_unique<PendingArchive>();
  p->path = dir + (dir.ends_with('/') ? "" : "/") + "." + base + ".partial-" + std::to_string(::getpid());
  Result<std::unique_ptr<io::File>> f = io::File::Open(p->path, O_RDWR | O_CREAT | O_EXCL, 0666);
  if (!f.ok()) return f.error();
  p->file = std::move(*f);
  return p;
}

// Opens the written archive as replay would, down to its tags.
Error readBack(const std::string& path) {
  Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(path);
  if (!a.ok()) return a.error();
  Result<std::map<std::string, std::string>> tags = (*a)->Tags();
  Error close = (*a)->Close();
  if (!tags.ok()) return tags.error();
  return close;
}

// Finalises the workspace, packs it into the pending archive and puts that
// in place at `output`.
Error finalizeAndPack(storage::Workspace& ws, PendingArchive& pending, const std::string& output) {
  logging::Info("finalizing workspace", {{"workspace", ws.Root()}});
  if (Error e = ws.Finalize()) return Wrap(e, "finalize workspace");
  logging::Info("packing archive", {{"workspace", ws.Root()}, {"archive", output}});
  if (Error e = ws.Pack(*pending.file)) return Wrap(e, "pack workspace");
  if (::fsync(pending.file->fd()) != 0) return Wrap(PathError("fsync", pending.path, errno), "close archive file");
  if (Error e = pending.file->Close()) return Wrap(e, "close archive file");
  if (Error e = readBack(pending.path)) return Wrap(e, "read back archive");
  if (::rename(pending.path.c_str(), output.c_str()) != 0)
    return Wrap(PathError("rename", pending.path, errno), "move archive into place");
  pending.file.reset();
  struct stat st;
  if (::stat(output.c_str(), &st) == 0) {
    logging::Info("finished writing archive",
                  {{"path", output}, {"bytes", static_cast<int64_t>(st.st_size)}});
  } else {
    logging::Info("finished writing archive", {{"path", output}});
  }
  return {};
}

}  // namespace

Error Command::entrypointRecord(const flags::Context& ctx, const std::vector<std::string>& args) {
  const std::string output = flags.output;
  logging::Info("starting record mode", {{"output", output}, {"args", args}});
  Error final;

  Result<std::unique_ptr<PendingArchive>> pending = createPendingArchive(output);
  if (!pending.ok()) {
    final = Wrap(pending.error(), "create archive file");
    logging::Info("exiting", {{"err", final}});
    return final;
  }
  // A workspace that the user did not name is only a step on the way to
  // the archive: removed once the archive is in place.
  const char* named = std::getenv("KESTROVA_WORKSPACE_PATH");
  const bool temporary = named == nullptr || *named == '\0';
  Result<std::unique_ptr<storage::Workspace>> ws = storage::NewWorkspace();
  if (!ws.ok()) {
    final = Wrap(ws.error(), "create workspace");
    logging::Info("exiting", {{"err", final}});
    return final;
  }
  storage::Workspace& workspace = **ws;
  logging::Info("created workspace", {{"root", workspace.Root()}});

  Finalizer finalizer([&] { return finalizeAndPack(workspace, **pending, output); });
  sync::Signal done;
  sync::Task watch;
  if (Error e = watch.Start([&] { startSignalWatch(done, [&] { return finalizer.fn(); }); })) {
    final = Wrap(e, "start signal watch");
    logging::Info("exiting", {{"err", final}});
    return final;
  }

  // The session's main work; every way out of it leads to the archive.
  auto session = [&]() -> Error {
    Result<std::unique_ptr<bridge::Recorder>> rec = bridge::NewRecorder(workspace);
    if (!rec.ok()) return Wrap(rec.error(), "create recorder");
    bridge::Recorder& recorder = **rec;
    Result<std::unique_ptr<browser::Instance>> inst = browser::New(ctx.Done(), recorder, args);
    if (!inst.ok()) {
      (void)recorder.Close();
      return Wrap(inst.error(), "create instance");
    }
    logging::Info("starting browser instance");
    if (Error e = (*inst)->Start()) {
      (void)recorder.Close();
      return Wrap(e, "start instance");
    }
    Result<browser::ExitState> state = (*inst)->Wait();
    if (!state.ok()) {
      (void)recorder.Close();
      return Wrap(state.error(), "wait instance");
    }
    logging::Info("browser instance exited", {{"state", state->String()}});
    if (Error e = recorder.Close())
      logging::Warn("failed to close bridge cleanly", {{"err", e}});
    // The instance is never stopped here: its profile directory stays.
    return {};
  };
  final = session();

  done.Fire();
  watch.join();
  Error finalized = finalizer.fn();
  if (finalized) {
    final = Join(final, Wrap(finalized, "workspace finalizer"));
    // The workspace holds the only copy of the recording now.
    logging::Error("the recording stays in the workspace", {{"workspace", workspace.Root()}});
    (void)io::WriteAllFd(STDERR_FILENO, " [kestrova] the recording stays in the workspace " + workspace.Root() + "\n");
  }
  // A file that could not be written is missing from the archive (made of
  // everything else): the run has failed all the same.
  if (Error e = workspace.WriteFailure()) final = Join(final, Wrap(e, "recording incomplete"));
  if (!finalized && temporary) {
    const std::string root = workspace.Root();
    if (Error e = workspace.Close()) logging::Warn("failed to remove workspace", {{"workspace", root}, {"err", e}});
  }
  logging::Info("exiting", {{"err", final}});
  return final;
}

}  // namespace kestrova::run
