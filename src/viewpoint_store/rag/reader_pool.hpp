#pragma once
// Connections of finished queries, kept for later queries of the same file: a new connection reads
// the whole schema on its first statement (about a tenth of a small library's query) and loads the
// vector extension again. A kept connection is handed out again only while its path still names the
// file it was opened on.
#include <optional>
#include <string>

#include "core/files.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store::rag {

struct KeptReader {
  core::sqlite::Connection connection;
  bool phrase_counts = false;  // the phrase counting is registered on it
  bool scratch_table = false;  // the snippets' scratch table is made on it
};

// Taken (core::files::identity_of) before a connection is opened, so that a file put in its place
// meanwhile is never taken for the one the connection has.
using core::files::FileIdentity;

// A kept connection opened on `path` while it named `now`; kept ones of an earlier file there are closed.
std::optional<KeptReader> take_kept_reader(const std::string& path, const FileIdentity& now);

// Keeps a connection opened on `path` while it named `opened`, unless it is inside a transaction;
// the oldest kept connection is closed when too many are kept.
void keep_reader(const std::string& path, const FileIdentity& opened, KeptReader reader);

}  // namespace vessa::viewpoint_store::rag
