// Replay mode: a recording answered from its archive while the browser
// runs, until the browser exits or a "finalize" event arrives.

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/json/json.h"
#include "base/sync/sync.h"
#include "cli/bridge/player.h"
#include "cli/browser/browser.h"
#include "cli/cmd/run/command.h"
#include "cli/cmd/run/replay.h"
#include "cli/cmd/run/signal_watch.h"
#include "cli/logging/log.h"
#include "cli/storage/storage.h"

namespace kestrova::run {

namespace {

// The two members of a journal event that the start URL depends on. An
// edited or foreign journal may hold anything else in a line (an odd time,
// a numeric identifier), and that must not hide its page transitions.
struct transitionFields {
  std::string type;
  std::optional<std::string> url;  // data.url when data is present
};

Result<transitionFields> decodeTransitionFields(std::string_view raw) {
  Result<json::Value> v = json::Parse(raw);
  if (!v.ok()) return v.error();
  transitionFields f;
  if (v->is_null()) return f;
  if (!v->is_object()) return Error::New("cannot unmarshal " + std::string(v->type_name()) + " into event");
  auto type = v->find("type");
  if (type != v->end() && !type->is_null()) {
    if (!type->is_string()) return Error::New("cannot unmarshal " + std::string(type->type_name()) + " into type");
    f.type = type->get<std::string>();
  }
  auto data = v->find("data");
  if (data == v->end() || data->is_null()) return f;
  if (!data->is_object()) return Error::New("cannot unmarshal " + std::string(data->type_name()) + " into data");
  auto url = data->find("url");
  if (url == data->end() || url->is_null()) return f;
  if (!url->is_string()) return Error::New("cannot unmarshal " + std::string(url->type_name()) + " into data.url");
  f.url = url->get<std::string>();
  return f;
}

}  // namespace

bool allowedStartURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https" || scheme == "about";
}

Result<std::string> firstPageTransition(storage::Archive& archive) {
  Result<std::string> id = archive.GetLink("tree/v1/journal.json");
  if (!id.ok()) return Wrap(id.error(), "get journal link");
  Result<std::unique_ptr<io::ReadCloser>> blob = archive.GetBlob(*id);
  if (!blob.ok()) return Wrap(blob.error(), "get journal blob");
  struct CloseOnExit {
    io::ReadCloser& r;
    ~CloseOnExit() { (void)r.Close(); }
  } closer{**blob};
  json::Decoder journal(**blob);
  for (;;) {
    Result<char> next = journal.Peek();
    if (!next.ok() || *next == ']' || *next == '}') return std::string();
    Result<std::string> raw = journal.NextRaw();
    if (!raw.ok()) {
      if (Is(raw.error(), ErrEOF())) return std::string();
      return Wrap(raw.error(), "decode journal event");
    }
    Result<transitionFields> ev = decodeTransitionFields(*raw);
    if (!ev.ok()) return Wrap(ev.error(), "decode journal event");
    if (ev->type == "page.transition" && ev->url && *ev->url != "about:blank") return *ev->url;
  }
}

Error Command::entrypointReplay(const flags::Context& ctx, const std::vector<std::string>& in_args) {
  std::vector<std::string> args = in_args;
  logging::Info("starting replay mode", {{"input", flags.input}, {"args", args}});

  sync::Signal done;
  // The first exit signal ends the session even when the browser is not up
  // yet, or the script is stuck.
  sync::Signal interrupted;
  sync::Task watch;
  if (Error e = watch.Start([&] { startSignalWatch(done, [] { return Error(); }, {.exit_signal = interrupted}); }))
    return Wrap(e, "start signal watch");

  std::unique_ptr<storage::Archive> archive;
  std::unique_ptr<bridge::Player> player;
  auto run = [&]() -> Error {
    Result<std::unique_ptr<storage::Archive>> a = storage::NewArchive(flags.input);
    if (!a.ok()) return Wrap(a.error(), "open archive");
    archive = std::move(*a);

    if (!hasURL(args)) {
      Result<std::string> url = firstPageTransition(*archive);
      if (url.ok() && !url->empty()) {
        if (!allowedStartURL(*url))
          return Error::New("start URL from the journal " + Quote(*url) +
                            ": only http, https and about URLs may start a replay");
        logging::Info("using first page transition as start URL", {{"url", *url}});
        args.push_back(*url);
      }
    }

    const char* override_path = std::getenv("KESTROVA_SCRIPT");
    Result<std::unique_ptr<bridge::Player>> p =
        bridge::NewPlayer(*archive, override_path ? override_path : "", interrupted);
    if (!p.ok()) return Wrap(p.error(), "create player");
    player = std::move(*p);

    Result<std::unique_ptr<browser::Instance>> inst = browser::New(ctx.Done(), *player, args);
    if (!inst.ok()) return Wrap(inst.error(), "create instance");
    logging::Info("starting browser instance");
    if (Error e = (*inst)->Start()) return Wrap(e, "start instance");

    sync::Queue<Error> exited(1);
    sync::Signal exit_reported;
    browser::Instance* instance = inst->get();
    sync::Task waiter;
    Error started = waiter.Start([&] {
      Result<browser::ExitState> st = instance->Wait();
      if (!st.ok()) {
        exited.Push(Wrap(st.error(), "browser: wait instance"));
      } else {
        logging::Info("browser instance exited", {{"state", st->String()}});
        exited.Push(Error());
      }
      exit_reported.Fire();
    });
    if (started) {
      (void)instance->Stop(sync::Duration::zero());
      return Wrap(started, "wait instance");
    }

    if (sync::Signal::WaitAny({player->Done(), exit_reported, interrupted}) != 1) {
      if (Error e = instance->Stop(sync::Duration::zero()))
        logging::Error("failed to shutdown browser", {{"err", e}});
    }
    waiter.join();
    if (Error e = *exited.Pop()) logging::Error("browser wait failed", {{"err", e}});
    logging::Info("exiting");
    return player->Failure();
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
