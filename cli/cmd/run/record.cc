// Record mode: one browser session recorded into a workspace, then
// finalised and packed into the -o archive file.

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "base/io/fd.h"
#include "cli/bridge/recorder.h"
#include "cli/browser/browser.h"
#include "cli/cmd/run/command.h"
#include "cli/cmd/run/signal_watch.h"
#include "cli/logging/log.h"
#include "cli/storage/storage.h"

namespace kestrova::run {

namespace {

// Creates the archive file, finalises the workspace and packs it.
Error finalizeAndPack(storage::Workspace& ws, const std::string& output) {
  Result<std::unique_ptr<io::File>> f =
      io::File::Open(output, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!f.ok()) return Wrap(f.error(), "create archive file");
  logging::Info("finalizing workspace", {{"workspace", ws.Root()}});
  if (Error e = ws.Finalize()) {
    (void)(*f)->Close();
    return Wrap(e, "finalize workspace");
  }
  logging::Info("packing archive", {{"workspace", ws.Root()}, {"archive", output}});
  if (Error e = ws.Pack(**f)) {
    (void)(*f)->Close();
    return Wrap(e, "pack workspace");
  }
  if (Error e = (*f)->Close()) return Wrap(e, "close archive file");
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

  Result<std::unique_ptr<storage::Workspace>> ws = storage::NewWorkspace();
  if (!ws.ok()) {
    final = Wrap(ws.error(), "create workspace");
    logging::Info("exiting", {{"err", final}});
    return final;
  }
  storage::Workspace& workspace = **ws;
  logging::Info("created workspace", {{"root", workspace.Root()}});

  Finalizer finalizer([&] { return finalizeAndPack(workspace, output); });
  sync::Signal done;
  std::thread watch([&] { startSignalWatch(done, [&] { return finalizer.fn(); }); });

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
  if (Error e = finalizer.fn()) final = Join(final, Wrap(e, "workspace finalizer"));
  logging::Info("exiting", {{"err", final}});
  return final;
}

}  // namespace kestrova::run
