#include "cli/cmd/config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/io/fd.h"
#include "base/json/json.h"

namespace kestrova::config {

namespace {

std::string getenvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string homeDir() {
  std::string home = getenvString("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

std::string trimSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// ---- Encoding ----

void writeHost(std::string& out, const HostConfig& h) {
  out += "{\n      \"projects\": {";
  bool first = true;
  for (const auto& [project, token] : h.Projects) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "        " + json::Quote(project) + ": " + json::Quote(token);
  }
  out += first ? "}" : "\n      }";
  out += ",\n      \"default_project\": " + json::Quote(h.DefaultProject) + "\n    }";
}

Error typeError(std::string_view name, std::string_view what, std::string_view want) {
  return Error::New(std::string(name) + ": " + std::string(what) + " is not " + std::string(want));
}

Result<HostConfig> decodeHost(const json::Value& v, std::string_view name, const std::string& url) {
  HostConfig h;
  if (v.is_null()) return h;
  if (!v.is_object()) return typeError(name, "the entry of " + json::Quote(url), "an object");
  if (auto p = v.find("projects"); p != v.end() && !p->is_null()) {
    if (!p->is_object()) return typeError(name, "\"projects\" of " + json::Quote(url), "an object");
    for (const auto& [project, token] : p->items()) {
      if (token.is_null()) {
        h.Projects[project] = "";
      } else if (token.is_string()) {
        h.Projects[project] = token.get<std::string>();
      } else {
        return typeError(name, "the token of project " + json::Quote(project), "a string");
      }
    }
  }
  if (auto d = v.find("default_project"); d != v.end() && !d->is_null()) {
    if (!d->is_string()) return typeError(name, "\"default_project\" of " + json::Quote(url), "a string");
    h.DefaultProject = d->get<std::string>();
  }
  return h;
}

// ---- Files ----

Error mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : PathError("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(dir.substr(0, slash))) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

// The file a save replaces: the target of a symbolic link at `path`.
std::string saveTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Writes `text` to a new temporary file in `dir` with `mode` and returns
// its path; nothing is left behind on failure.
Result<std::string> writeTemp(const std::string& dir, std::string_view text, mode_t mode) {
  std::string tmp = dir + "/.config.json.XXXXXX";
  io::Fd fd(::mkstemp(tmp.data()));  // made with mode 0600
  if (!fd.valid()) return PathError("create", tmp, errno);
  auto fail = [&](Error e) -> Error {
    ::unlink(tmp.c_str());
    return e;
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (Error e = io::WriteAllFd(fd.get(), text)) return fail(Wrap(e, "write " + tmp));
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", tmp, errno));
  if (Error e = fd.Close()) return fail(Wrap(e, "close " + tmp));
  return tmp;
}

}  // namespace

std::string BaseURL() {
  std::string url = getenvString("KESTROVA_API_URL");
  return url.empty() ? std::string(kDefaultBaseURL) : url;
}

Result<std::string> Path() {
  std::string dir = getenvString("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = homeDir();
    if (home.empty()) return Error::New("config path: no home directory (set HOME or XDG_CONFIG_HOME)");
    dir = trimSlashes(home) + "/.config";
  }
  dir = trimSlashes(dir);
  return (dir == "/" ? "" : dir) + "/kestrova/config.json";
}

std::string Encode(const Config& c) {
  std::string out = "{\n  \"hosts\": {";
  bool first = true;
  for (const auto& [url, host] : c.Hosts) {
    out += first ? "\n" : ",\n";
    first = false;
    out += "    " + json::Quote(url) + ": ";
    writeHost(out, host);
  }
  out += first ? "}\n}" : "\n  }\n}";
  return out;
}

Result<Config> Decode(std::string_view text, std::string_view name) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return Wrap(v.error(), name);
  Config c;
  if (v->is_null()) return c;
  if (!v->is_object()) return typeError(name, "the file", "a JSON object");
  auto hosts = v->find("hosts");
  if (hosts == v->end() || hosts->is_null()) return c;
  if (!hosts->is_object()) return typeError(name, "\"hosts\"", "an object");
  for (const auto& [url, entry] : hosts->items()) {
    Result<HostConfig> h = decodeHost(entry, name, url);
    if (!h.ok()) return h.error();
    c.Hosts[url] = std::move(*h);
  }
  return c;
}

Result<Config> Load() {
  Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  Result<std::unique_ptr<io::File>> f = io::File::Open(*path, O_RDONLY | O_CLOEXEC);
  if (!f.ok()) {
    if (Errno(f.error()) == ENOENT) return Config{};
    return f.error();
  }
  Result<std::string> text = io::ReadAll(**f);
  if (!text.ok()) return Wrap(text.error(), "read " + *path);
  return Decode(*text, *path);
}

Error Save(const Config& c) {
  Result<std::string> path = Path();
  if (!path.ok()) return path.error();
  const std::string target = saveTarget(*path);
  const std::string dir = target.substr(0, target.find_last_of('/'));
  if (Error e = mkdirAll(dir.empty() ? "/" : dir)) return e;
  mode_t mode = 0600;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return PathError("stat", target, errno);
  }
  Result<std::string> tmp = writeTemp(dir, Encode(c), mode);
  if (!tmp.ok()) return tmp.error();
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return PathError("rename", target, err);
  }
  // The rename lasts through a crash once the directory is on disk too.
  io::Fd d(::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());
  return {};
}

Result<HostConfig> LoadHost() {
  Result<Config> c = Load();
  if (!c.ok()) return c.error();
  auto it = c->Hosts.find(BaseURL());
  return it == c->Hosts.end() ? HostConfig{} : it->second;
}

Error SaveHost(const HostConfig& h) {
  Result<Config> c = Load();
  if (!c.ok()) return c.error();
  c->Hosts[BaseURL()] = h;
  return Save(*c);
}

Result<ProjectToken> GetToken(std::string_view project) {
  Result<HostConfig> h = LoadHost();
  if (!h.ok()) return h.error();
  std::string id(project.empty() ? std::string_view(h->DefaultProject) : project);
  if (id.empty()) return Error::New("not logged in, run: kestrova login");
  auto it = h->Projects.find(id);
  if (it == h->Projects.end()) return Error::New("no token for project " + id + ", run: kestrova login");
  return ProjectToken{id, it->second};
}

}  // namespace kestrova::config
