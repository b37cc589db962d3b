#pragma once
// The service client's configuration: one file per user that keeps, for
// each service base URL, the projects logged in to with their API tokens
// and a default project. The file is read afresh by every call and
// rewritten whole by every save; nothing is cached.

#include <map>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace kestrova::config {

// The address a build uses when KESTROVA_API_URL is unset or empty.
inline constexpr std::string_view kDefaultBaseURL = "https://api.kestrova.dev";

struct HostConfig {
  std::map<std::string, std::string> Projects;  // project ID -> API token
  std::string DefaultProject;                   // "" when unset
};

struct Config {
  // Keyed by the base URL exactly as given: no normalisation, so a URL
  // with and without a trailing slash are two entries.
  std::map<std::string, HostConfig> Hosts;
};

// KESTROVA_API_URL when set and not empty, else kDefaultBaseURL.
std::string BaseURL();

// $XDG_CONFIG_HOME/kestrova/config.json when that is set and not empty,
// else the same under the home directory's ".config". Fails only when
// neither that variable nor a home directory can be found.
Result<std::string> Path();

// The file's contents as Save writes them: two-space indentation, keys in
// ascending byte order, no newline at the end.
std::string Encode(const Config& c);
// Reads the file's text. Absent or null "hosts" and "projects" read as
// empty; members of other names are ignored. `name` is the file's path,
// for the error text.
Result<Config> Decode(std::string_view text, std::string_view name);

// The file's configuration; an empty one when the file does not exist. Read
// and decode errors are returned as they are.
Result<Config> Load();
// Writes the whole file, creating its directory (mode 0755) when missing.
// The text goes to a temporary file beside it, with the mode of the file it
// replaces (0600 for a new one), and is renamed over it, so a failure at
// any point leaves the old file whole. A symbolic link at the path is
// followed: its target is replaced, the link stays.
Error Save(const Config& c);

// The entry of BaseURL(), or an empty one (not stored) when there is none.
Result<HostConfig> LoadHost();
// Stores `h` as the entry of BaseURL(), keeping every other entry.
Error SaveHost(const HostConfig& h);

struct ProjectToken {
  std::string project;
  std::string token;
};
// The token of `project`, or of the default project when `project` is
// empty: "not logged in, run: kestrova login" when there is no project,
// "no token for project %s, run: kestrova login" when it has no token.
Result<ProjectToken> GetToken(std::string_view project);

}  // namespace kestrova::config
