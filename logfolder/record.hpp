// The writer's record of the parts it made and still keeps (record_name in the folder): one line
// for each change, "+STEM" when it creates a part and "-STEM" once it has removed one. Files that
// only carry the writer's names (an archive copied back in, a file of another program) are not
// in it, and the writer never compresses, renames nor removes them. A "+STEM" is synced before
// the part's first file is created, so a part is in the record before anyone can see it: read
// after a listing of the folder, the record names every part of the writer's that the listing
// saw, and those it missed.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "folder.hpp"

namespace logfolder {

// The record as read back.
struct Record {
  bool found = false;           // there is one (whole, damaged or unreadable)
  std::set<std::string> stems;  // the stems it lists as kept, in stream order: as far as it read
  // Why it could not be read whole, beginning with its name ("" when it was): unreadable, not a
  // regular file, or a line that is neither +STEM nor -STEM. A last line without its newline is
  // an append cut short by a crash, no damage: it is ignored.
  std::string problem;
};

// The record, read whole. Reports damage rather than taking it for an empty record: only a
// folder without one gives found == false.
Record read_record(int dir);

// The record kept open and read on as the writer appends to it: each refresh costs a stat and a
// read of what was added, and reads it afresh once the writer replaced it (it compacts it at its
// start, through a rename).
class RecordReader {
 public:
  explicit RecordReader(int dir);
  // Reads what changed since; true if the stems did.
  bool refresh();
  const Record& record() const { return record_; }
  // The stems whose removal ("-STEM") was read since last asked, in the record's order: parts a
  // follower that has not reached them yet will never find.
  std::vector<std::string> take_removed() { return std::move(removed_); }

 private:
  void reopen();
  bool read_on();
  void take(std::string_view text);
  int dir_;
  Fd fd_;
  ino_t inode_ = 0;
  dev_t device_ = 0;
  std::string partial_;  // a line not yet ended
  std::size_t lines_ = 0;
  Record record_;
  std::vector<std::string> removed_;
};

// Which parts are the writer's, as the writer and every reader of its folder decide it.
struct OwnParts {
  std::set<std::string> stems;
  Record record;
  // No record, and `current` is a link to one of the log files: the folder of an earlier
  // writer, which kept none; its log files are all taken as made.
  bool earlier_writer = false;
  // A record that does not name the part `current` leads to, whose files are there: that part,
  // taken too (only the writer could have made it so; a power cut cut its record short).
  std::string lacked_current;
};
// `listing` is taken before the record is read: see above. The one decision of which parts are
// the writer's, for the writer at its start as for every reader.
OwnParts own_parts(int dir, const Listing& listing);

// The part `current` leads to, when it is a link to one of the writer's names; "" if not.
std::string current_part(int dir);

// Writes the record afresh with just these stems, through a temporary renamed over it, synced.
bool rewrite_record(int dir, const std::set<std::string>& stems);

// Appends one change ('+' or '-') and syncs it, unless `sync` is false: then the caller syncs it
// (with others, in one group) before it counts on it. False with errno if it could not.
bool note_in_record(int dir, char change, std::string_view stem, bool sync = true);

}  // namespace logfolder
