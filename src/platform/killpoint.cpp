#include "platform/killpoint.h"

#include <signal.h>

#include <cstdlib>
#include <string>

namespace kovra {

namespace {

struct KillTarget {
  bool armed = false;
  std::string name;
  long count = 1;
};

KillTarget ReadTarget() {
  KillTarget t;
  const char* value = std::getenv("KOVRA_KILL_AT");
  if (value == nullptr || *value == '\0') return t;
  t.armed = true;
  t.name = value;
  size_t colon = t.name.rfind(':');
  if (colon != std::string::npos && colon + 1 < t.name.size() &&
      t.name.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
    t.count = std::strtol(t.name.c_str() + colon + 1, nullptr, 10);
    t.name.resize(colon);
  }
  return t;
}

}  // namespace

void KillPoint(std::string_view name) {
  static KillTarget target = ReadTarget();
  if (!target.armed || name != target.name) return;
  if (--target.count <= 0) ::raise(SIGKILL);
}

}  // namespace kovra
