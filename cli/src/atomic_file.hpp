// Replacing a file that others may read at any moment: a container runtime
// rereads its CDI directories whenever they change, and must find the old
// file or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"

namespace tarvina {

/// Writes `content` to a temporary file in `path`'s directory, syncs it to
/// disk, renames it over `path` (mode 0644) and syncs the directory. A
/// failure leaves no temporary file, and `path` as it was unless only the
/// directory's sync failed; the error names `path`.
smi::Result<void> replace_file(const std::string& path, std::string_view content);

}  // namespace tarvina
