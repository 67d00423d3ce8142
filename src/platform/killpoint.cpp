#include "platform/killpoint.h"

#include <signal.h>
#include <unistd.h>

#include "platform/env.h"

namespace kovra {

namespace {

struct ArmedPoint {
  KillTarget target;
  uint64_t reached = 0;
};

ArmedPoint* ReadArmedPoint() {
  std::optional<std::string> value = ProcessEnv("KOVRA_KILL_AT");
  if (!value) return nullptr;
  std::optional<KillTarget> target = ParseKillTarget(*value);
  if (!target) return nullptr;
  static ArmedPoint armed{*target};
  return &armed;
}

// Read before main, so that no step of the run pays for the lookup.
ArmedPoint* const gArmed = ReadArmedPoint();

}  // namespace

std::optional<KillTarget> ParseKillTarget(std::string_view value) {
  KillTarget target{std::string(value), 1};
  // Point names hold colons themselves ("move:linked"); only digits after the last one count.
  size_t colon = value.rfind(':');
  std::string_view digits = colon == std::string_view::npos ? "" : value.substr(colon + 1);
  bool isCount = !digits.empty() && digits.size() <= 18 &&
                 digits.find_first_not_of("0123456789") == std::string::npos;
  if (isCount) {
    target.name = std::string(value.substr(0, colon));
    target.count = 0;
    for (char c : digits) target.count = target.count * 10 + static_cast<uint64_t>(c - '0');
  }
  if (target.name.empty() || target.count == 0) return std::nullopt;
  return target;
}

void KillPoint(std::string_view name) {
  if (gArmed == nullptr) return;
  if (name != gArmed->target.name || ++gArmed->reached != gArmed->target.count) return;
  ::kill(::getpid(), SIGKILL);
}

}  // namespace kovra
