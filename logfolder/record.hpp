// The writer's record of the parts it made and still keeps (record_name in the folder): one line
// for each change, "+STEM" when it creates a part and "-STEM" once it has removed one. Files that
// only carry the writer's names (an archive copied back in, a file of another program) are not
// in it, and the writer never compresses, renames nor removes them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace logfolder {

// The stems the record lists, oldest first; nothing if the folder has no record. A last line
// without its newline (torn by a crash) and lines that do not parse are ignored.
std::optional<std::set<std::string>> read_record(int dir);

// Writes the record afresh with just these stems, through a temporary renamed over it, synced.
bool rewrite_record(int dir, const std::set<std::string>& stems);

// Appends one change ('+' or '-') and syncs it. False with errno if it could not.
bool note_in_record(int dir, char change, std::string_view stem);

}  // namespace logfolder
