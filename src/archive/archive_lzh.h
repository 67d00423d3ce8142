#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kovra::archive_internal {

// Unpacks `packed`, made by the static-Huffman sliding-dictionary method that LHA calls -lh4- to
// -lh7- and ARJ its methods 1 to 3, into exactly `original` bytes. `positionCodes` and
// `positionBits` are the method's: 14 and 4 for -lh4- and -lh5-, 16 and 5 for -lh6-, 17 and 5
// for -lh7- and ARJ. False, with `whyNot` set, for a stream that is not sound.
bool LzhUnpack(std::string_view packed, uint64_t original, unsigned positionCodes,
               unsigned positionBits, std::string& out, std::string& whyNot);

}  // namespace kovra::archive_internal
