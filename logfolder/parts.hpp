// Opening a part for writing, as the writer and the collector both do: the record names the part
// before any of its files exists, then its data file and its times file are made, never over an
// existing file. A part the record already names (the collector's, reopened after a restart) is
// opened for appending.
#pragma once

#include <optional>
#include <string>

#include "folder.hpp"

namespace logfolder {

// A part's two files, open for appending.
struct PartFiles {
  Fd data;
  Fd times;             // not open when it could not be made or opened: see times_error
  int times_error = 0;  // errno then
};

// Makes the part `stem`: "+STEM" in the record, synced, then the data file and the times file,
// each new. Nothing (errno set) if the record cannot take it, or if the data file cannot be made:
// the record then takes the part back ("-STEM"), and EEXIST says a file already bears the name.
// The folder is not synced here: the caller syncs it before it counts on the new names.
std::optional<PartFiles> create_part(int dir, const std::string& stem);

// Opens a part the record names for appending, either file made if a crash came before it was.
// Nothing (errno set) if the data file cannot be opened.
std::optional<PartFiles> reopen_part(int dir, const std::string& stem);

}  // namespace logfolder
