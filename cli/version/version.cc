#include "cli/version/version.h"

namespace kestrova::version {

namespace {
std::string stamped(const char* Stamp::*field) {
  const Stamp* s = &kestrova_version_stamp;
  if (s == nullptr || s->*field == nullptr) return "";
  return s->*field;
}
}  // namespace

std::string BuildVersion = "3.098";
std::string BuildTime = stamped(&Stamp::build_time);
std::string CommitHash = stamped(&Stamp::commit_hash);
std::string CommitTime = stamped(&Stamp::commit_time);

void ApplyDefaults() {
  for (std::string* v : {&BuildVersion, &BuildTime, &CommitHash, &CommitTime}) {
    if (v->empty()) *v = "unknown";
  }
}

}  // namespace kestrova::version
