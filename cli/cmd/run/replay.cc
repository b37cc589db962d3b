// Replay mode: a recording answered from its archive while the browser
// runs, until the browser exits or a "finalize" event arrives.

#include <cstdlib>
#include <thread>

#include "cli/bridge/player.h"
#include "cli/browser/browser.h"
#include "cli/cmd/run/command.h"
#include "cli/cmd/run/signal_watch.h"
#include "cli/logging/log.h"
#include "cli/schema/event.h"
#include "cli/storage/storage.h"

namespace kestrova::run {

Result<std::string> firstPageTransition(storage::Archive& archive) {
  Result<std::string> id = archive.GetLink("tree/v1/journal.json");
  if (!id.ok()) return Wrap(id.error(), "get journal link");
  Result<std::unique_ptr<io::ReadCloser>> blob = archive.GetBlob(*id);
  if (!blob.ok()) return Wrap(blob.error(), "get journal blob");
  struct CloseOnExit {
    io::ReadCloser& r;
    ~CloseOnExit() { (void)r.Close(); }
  } closer{**blob};
  schema::JournalReader journal(**blob);
  for (;;) {
    Result<char> next = journal.Peek();
    if (!next.ok() || *next == ']' || *next == '}') return std::string();
    Result<schema::Event> ev = journal.Next();
    if (!ev.ok()) {
      if (Is(ev.error(), ErrEOF())) return std::string();
      return Wrap(ev.error(), "decode journal event");
    }
    if (ev->Type != "page.transition" || !ev->Data.is_object()) continue;
    auto url = ev->Data.find("url");
    if (url == ev->Data.end() || !url->is_string()) continue;
    std::string u = url->get<std::string>();
    if (u != "about:blank") return u;
  }
}

Error Command::entrypointReplay(const flags::Context& ctx, const std::vector<std::string>& in_args) {
  std::vector<std::string> args = in_args;
  logging::Info("starting replay mode", {{"input", flags.input}, {"args", args}});

  sync::Signal done;
  std::thread watch([&] { startSignalWatch(done, [] { return Error(); }); });

  std::unique_ptr<storage::Archive> archive;
  std::unique_ptr<bridge::Player> player;
  auto run = [&]() -> Error {
    Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(flags.input);
    if (!a.ok()) return Wrap(a.error(), "open archive");
    archive = std::move(*a);

    if (!hasURL(args)) {
      Result<std::string> url = firstPageTransition(*archive);
      if (url.ok() && !url->empty()) {
        logging::Info("using first page transition as start URL", {{"url", *url}});
        args.push_back(*url);
      }
    }

    const char* override_path = std::getenv("KESTROVA_SCRIPT");
    Result<std::unique_ptr<bridge::Player>> p =
        bridge::NewPlayer(*archive, override_path ? override_path : "");
    if (!p.ok()) return Wrap(p.error(), "create player");
    player = std::move(*p);

    Result<std::unique_ptr<browser::Instance>> inst = browser::New(ctx.Done(), *player, args);
    if (!inst.ok()) return Wrap(inst.error(), "create instance");
    logging::Info("starting browser instance");
    if (Error e = (*inst)->Start()) return Wrap(e, "start instance");

    sync::Queue<Error> exited(1);
    sync::Signal exit_reported;
    browser::Instance* instance = inst->get();
    std::thread waiter([&] {
      Result<browser::ExitState> st = instance->Wait();
      if (!st.ok()) {
        exited.Push(Wrap(st.error(), "browser: wait instance"));
      } else {
        logging::Info("browser instance exited", {{"state", st->String()}});
        exited.Push(Error());
      }
      exit_reported.Fire();
    });

    if (sync::Signal::WaitAny({player->Done(), exit_reported}) == 0) {
      if (Error e = instance->Stop(sync::Duration::zero()))
        logging::Error("failed to shutdown browser", {{"err", e}});
    }
    waiter.join();
    if (Error e = *exited.Pop()) logging::Error("browser wait failed", {{"err", e}});
    logging::Info("exiting");
    return {};
  };
  Error err = run();

  if (player) (void)player->Close();
  player.reset();
  if (archive) (void)archive->Close();
  done.Fire();
  watch.join();
  logging::Info("exiting", {{"err", err}});
  return err;
}

}  // namespace kestrova::run
