#pragma once

#include <string>
#include <string_view>

namespace kovra::archive_internal {

// ZIP through libzip. PutDiz opens the archive with consistency checks, so an empty, truncated
// or damaged file is refused instead of being taken for a new archive; it deletes every top-level
// FILE_ID.DIZ whatever its case and adds the new one stored. libzip writes the result to a
// temporary file beside the archive and renames it over the archive when all has gone well.
void ZipPutDiz(const std::string& path, std::string_view diz);
void ZipCreate(const std::string& path, const std::string& memberName, std::string_view data);

}  // namespace kovra::archive_internal
