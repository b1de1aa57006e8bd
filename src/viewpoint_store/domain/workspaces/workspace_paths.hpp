#pragma once
// The file-system rules every workspace read and write goes through: regular files only, opened
// without blocking, and writes that stay inside the workspace's real folder.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace vessa::viewpoint_store::domain {

// The whole content of a regular file. The file is opened without blocking and checked before a
// byte is read, so a FIFO, a device or a socket fails with "not a regular file" instead of hanging.
core::Result<std::string> read_regular_file(const std::filesystem::path& path);

// Where a write of ours to `target` (a path below `root`) lands: the target with every link of its
// folders resolved, and a link at the target itself followed, as long as that place lies inside the
// root's real folder. A folder or file link that leaves it: "path escapes workspace".
core::Result<std::filesystem::path> workspace_write_target(const std::filesystem::path& root,
                                                           const std::filesystem::path& target);

// Creates `folder` (below `root`) and its missing parents, refusing one whose real place is outside
// the root; the real folder comes back.
core::Result<std::filesystem::path> create_workspace_folder(const std::filesystem::path& root,
                                                            const std::filesystem::path& folder);

}  // namespace vessa::viewpoint_store::domain
