// kestrova: records a browser session into one archive and replays it.

#include <string>

#include "base/errors/error.h"
#include "base/flags/flags.h"
#include "cli/entry.h"
#include "cli/version/version.h"

#if defined(KESTROVA_HAVE_SCHEMA)
#include "cli/schema/id.h"
#endif
#if defined(KESTROVA_HAVE_BROWSER)
#include "cli/browser/browser.h"
#endif

namespace {

// Start-up steps whose failure leaves the program unable to work at all.
[[nodiscard]] int fatal(const kestrova::Error& err, std::string_view step) {
  (void)kestrova::flags::Stderr().Write("kestrova: error: " + std::string(step) + ": " + err.message() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  kestrova::version::ApplyDefaults();
#if defined(KESTROVA_HAVE_SCHEMA)
  // Identifiers of separate runs must not start alike.
  if (kestrova::Error err = kestrova::schema::Seed()) return fatal(err, "seed identifiers");
#endif
#if defined(KESTROVA_HAVE_BROWSER)
  if (kestrova::Error err = kestrova::browser::ResolveContentShellPath()) return fatal(err, "resolve content shell");
#endif
  return kestrova::cli::Main(argc, argv);
}
