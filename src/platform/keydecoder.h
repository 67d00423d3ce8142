#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra {

// Escape sequences that terminals send for keys, each with its PC key code.
using KeyTable = std::map<std::string, int, std::less<>>;

// The sequences of xterm and its kin, tmux and screen, rxvt and the Linux console.
const KeyTable& StandardKeySequences();

// Adds a sequence (one from terminfo, say) unless it is not a whole escape sequence of its own or
// the table knows it already; true when it was added.
bool AddKeySequence(KeyTable& table, std::string_view bytes, int keyCode);

struct DecodedKey {
  size_t offset;  // where the key's bytes begin
  int code;
  bool operator==(const DecodedKey&) const = default;
};

struct KeyDecoding {
  std::vector<DecodedKey> keys;
  size_t consumed = 0;  // bytes after this may still grow into a key
};

// Turns terminal input into PC key codes. UTF-8 characters become their code page 437 bytes;
// Delete (127) is Backspace. An escape sequence the table does not know is dropped whole, and so
// is a character that code page 437 lacks. An unfinished sequence at the end stays unconsumed,
// unless `final` (the Esc delay has passed): a lone Esc is then the Esc key and anything else
// unfinished is dropped.
KeyDecoding DecodeKeys(std::string_view bytes, const KeyTable& table, bool final);

// DecodeKeys over a stream that arrives in pieces.
class KeyDecoder {
 public:
  explicit KeyDecoder(KeyTable table = StandardKeySequences()) : table_(std::move(table)) {}

  std::vector<int> Feed(std::string_view bytes);
  // The Esc delay has passed since the last byte: settles what is still unfinished.
  std::vector<int> Expire();
  bool HasPending() const { return !pending_.empty(); }
  // The unfinished key was typed ahead: whatever it grows into is dropped.
  void DiscardPending() { discard_ = pending_.size(); }

 private:
  std::vector<int> Take(const KeyDecoding& decoding);

  KeyTable table_;
  std::string pending_;
  size_t discard_ = 0;  // leading bytes of pending_ whose key is dropped
};

}  // namespace kovra
