#pragma once

namespace kovra {

// The PC speaker, which on a terminal is its bell; nothing waits for it.
class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual void Bell() = 0;
};

}  // namespace kovra
