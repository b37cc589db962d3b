#include "shell/scenario.h"

namespace kestrova::shell {

Result<std::vector<Step>> ParseScenario(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) return Wrap(v.error(), "scenario");
  if (!v->is_array()) return Error::New("scenario: not a list of steps");
  std::vector<Step> steps;
  int i = 0;
  for (const json::Value& s : *v) {
    std::string where = "scenario: step " + std::to_string(i++);
    if (!s.is_object()) return Error::New(where + ": not an object");
    Step st{};
    auto str = [&](const char* key) -> Result<std::string> {
      auto it = s.find(key);
      if (it == s.end() || !it->is_string()) return Error::New(where + ": " + key + " must be a string");
      return it->get<std::string>();
    };
    auto num = [&](const char* key) -> Result<int64_t> {
      auto it = s.find(key);
      if (it == s.end() || !it->is_number()) return Error::New(where + ": " + key + " must be a number");
      return static_cast<int64_t>(it->get<double>());
    };
    if (s.contains("visit")) {
      st.kind = Step::Kind::kVisit;
      Result<std::string> u = str("visit");
      if (!u.ok()) return u.error();
      st.url = *u;
    } else if (s.contains("post")) {
      st.kind = Step::Kind::kPost;
      Result<std::string> u = str("post");
      if (!u.ok()) return u.error();
      st.url = *u;
      if (s.contains("body")) {
        Result<std::string> b = str("body");
        if (!b.ok()) return b.error();
        st.body = *b;
      }
      st.content_type = "application/x-www-form-urlencoded";
      if (s.contains("content_type")) {
        Result<std::string> c = str("content_type");
        if (!c.ok()) return c.error();
        st.content_type = *c;
      }
    } else if (s.contains("wait_ms")) {
      st.kind = Step::Kind::kWait;
      Result<int64_t> n = num("wait_ms");
      if (!n.ok()) return n.error();
      st.number = *n;
    } else if (s.contains("screenshot")) {
      st.kind = Step::Kind::kScreenshot;
    } else if (s.contains("kernel")) {
      st.kind = Step::Kind::kKernel;
      st.payload = s["kernel"];
    } else if (s.contains("event")) {
      st.kind = Step::Kind::kEvent;
      st.payload = s["event"];
      if (!st.payload.is_object()) return Error::New(where + ": event must be an object");
    } else if (s.contains("finalize")) {
      st.kind = Step::Kind::kFinalize;
    } else if (s.contains("exit")) {
      st.kind = Step::Kind::kExit;
      Result<int64_t> n = num("exit");
      if (!n.ok()) return n.error();
      st.number = *n;
    } else {
      return Error::New(where + ": unknown step");
    }
    steps.push_back(std::move(st));
  }
  return steps;
}

}  // namespace kestrova::shell
