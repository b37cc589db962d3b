#include "cli/cmd/computers/command.h"

namespace kestrova::computers {

namespace {

// Every leaf: a flag set named after it (continue policy) with -project,
// and its run method as the exec action. Flags may follow the ID, as the
// usage texts show them; arguments after the first are ignored anyway.
template <class Cmd>
flags::FlagSet& setUp(Cmd* c) {
  c->flag_set = std::make_unique<flags::FlagSet>(c->name, flags::ErrorHandling::kContinue);
  c->flag_set->SetInterspersed(true);
  c->flag_set->StringVar(&c->project, "project", "", "project ID");
  c->exec = [c](const flags::Context& ctx, const std::vector<std::string>& args) { return c->run(ctx, args); };
  return *c->flag_set;
}

}  // namespace

clickMouseCmd::clickMouseCmd()
    : flags::Command("click-mouse", "kestrova computers click-mouse <session_id> [flags]",
                     "click mouse at coordinates") {
  flags::FlagSet& fs = setUp(this);
  fs.Int64Var(&x, "x", 0, "x coordinate");
  fs.Int64Var(&y, "y", 0, "y coordinate");
  fs.StringVar(&button, "button", "left", "mouse button (left, right, middle)");
  fs.StringVar(&clickType, "click-type", "click", "click type (down, up, click)");
  fs.Int64Var(&numClicks, "num-clicks", 1, "number of clicks");
}

moveMouseCmd::moveMouseCmd()
    : flags::Command("move-mouse", "kestrova computers move-mouse <session_id> [flags]", "move mouse to coordinates") {
  flags::FlagSet& fs = setUp(this);
  fs.Int64Var(&x, "x", 0, "x coordinate");
  fs.Int64Var(&y, "y", 0, "y coordinate");
}

screenshotCmd::screenshotCmd()
    : flags::Command("screenshot", "kestrova computers screenshot <session_id> --to <path> [flags]",
                     "capture screenshot") {
  flags::FlagSet& fs = setUp(this);
  fs.StringVar(&to, "to", "", "output file path (required)");
  fs.Int64Var(&x, "x", 0, "region x coordinate");
  fs.Int64Var(&y, "y", 0, "region y coordinate");
  fs.Int64Var(&width, "width", 0, "region width");
  fs.Int64Var(&height, "height", 0, "region height");
}

typeCmd::typeCmd()
    : flags::Command("type", "kestrova computers type <session_id> --text <text> [flags]", "type text") {
  flags::FlagSet& fs = setUp(this);
  fs.StringVar(&text, "text", "", "text to type (required)");
  fs.Int64Var(&delay, "delay", 0, "delay between keystrokes in ms");
}

pressKeyCmd::pressKeyCmd()
    : flags::Command("press-key", "kestrova computers press-key <session_id> --key <key> [flags]",
                     "press keyboard keys") {
  flags::FlagSet& fs = setUp(this);
  fs.Var(&keys, "key", "key to press (repeatable)");
  fs.Int64Var(&duration, "duration", 0, "duration to hold in ms");
}

scrollCmd::scrollCmd()
    : flags::Command("scroll", "kestrova computers scroll <session_id> [flags]", "scroll mouse wheel") {
  flags::FlagSet& fs = setUp(this);
  fs.Int64Var(&x, "x", 0, "x coordinate");
  fs.Int64Var(&y, "y", 0, "y coordinate");
  fs.Int64Var(&deltaX, "delta-x", 0, "horizontal scroll amount");
  fs.Int64Var(&deltaY, "delta-y", 0, "vertical scroll amount");
}

dragMouseCmd::dragMouseCmd()
    : flags::Command("drag-mouse", "kestrova computers drag-mouse <session_id> --point <x,y> --point <x,y> [flags]",
                     "drag mouse along path") {
  flags::FlagSet& fs = setUp(this);
  fs.Var(&points, "point", "point as x,y (repeatable, min 2)");
  fs.StringVar(&button, "button", "left", "mouse button");
  fs.Int64Var(&delay, "delay", 0, "delay before drag in ms");
}

getLocationCmd::getLocationCmd()
    : flags::Command("get-location", "kestrova computers get-location <session_id>", "get current page URL") {
  setUp(this);
}

setLocationCmd::setLocationCmd()
    : flags::Command("set-location", "kestrova computers set-location <session_id> --url <url>", "navigate to URL") {
  flags::FlagSet& fs = setUp(this);
  fs.StringVar(&url, "url", "", "URL to navigate to (required)");
}

std::unique_ptr<flags::Command> NewCommand() {
  auto c =
      std::make_unique<flags::Command>("computers", "kestrova computers <subcommand>", "browser computer controls");
  c->exec = flags::PrintUsageExec(c.get());
  c->subcommands.push_back(std::make_unique<clickMouseCmd>());
  c->subcommands.push_back(std::make_unique<moveMouseCmd>());
  c->subcommands.push_back(std::make_unique<screenshotCmd>());
  c->subcommands.push_back(std::make_unique<typeCmd>());
  c->subcommands.push_back(std::make_unique<pressKeyCmd>());
  c->subcommands.push_back(std::make_unique<scrollCmd>());
  c->subcommands.push_back(std::make_unique<dragMouseCmd>());
  c->subcommands.push_back(std::make_unique<getLocationCmd>());
  c->subcommands.push_back(std::make_unique<setLocationCmd>());
  c->subcommands.push_back(flags::NewHelpCommand(c.get(), "kestrova computers help"));
  return c;
}

}  // namespace kestrova::computers
