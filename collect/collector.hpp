// tapline-collect's work: the fleet's messages into ROOT/HOST/INSTANCE/, one log folder a stream,
// each written exactly once, made durable in groups and only then acknowledged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compressor.hpp"
#include "folder.hpp"
#include "message.hpp"
#include "names.hpp"
#include "report.hpp"

namespace collect {

struct Counts {
  std::uint64_t messages = 0;    // taken into a folder
  std::uint64_t bytes = 0;       // of the streams, written
  std::uint64_t duplicates = 0;  // at a position already held: dropped
  std::uint64_t holes = 0;       // would have left a hole: not written
  std::uint64_t gaps = 0;        // parts the gateway lost before they were shipped
  std::uint64_t refused = 0;     // bad topics and payloads, a second machine, folders not ours
  std::uint64_t syncs = 0;       // of files and folders
};

// One stream's folder, as the collector writes it.
struct Stream {
  std::string label;  // HOST/INSTANCE
  logfolder::Fd dir;
  logfolder::Fd lock;
  tapwriter::Troubles troubles;
  std::unique_ptr<tapwriter::Compressor> compressor;
  std::set<std::string> made;  // its record's parts
  fleet::Position written;     // what its files hold
  fleet::Position held;        // of that, what is synced and may be acknowledged
  std::string open_stem;       // the part written into
  logfolder::Fd data;
  logfolder::Fd times;
  std::uint64_t times_size = 0;       // bytes of whole lines in the times of written's part
  std::uint64_t held_times_size = 0;  // of held's part, when it was synced
  // Since held: the parts opened after held's, and the files of those closed, which the group's
  // sync covers; and the parts complete, compressed once that sync is done.
  std::vector<std::string> opened_since;
  std::vector<logfolder::Fd> closed_unsynced;
  std::vector<std::string> complete;
  bool unsynced = false;         // written since the last sync
  bool folder_unsynced = false;  // a file made since
  bool ack_due = false;
  std::uint64_t holes = 0;  // refused for a hole, told in the acknowledgement
  bool broken = false;      // a write failed: nothing more until the next start
  // A part its next message opens, in the record but not yet synced there: its messages wait
  // for the group, which syncs the record before the part's files are made.
  std::string announced;
};

// How a group of writes is made durable: one syncfs(2) of the root's filesystem, or an
// fdatasync(2) of each file written (and a sync of each folder changed).
enum class GroupSync { filesystem, files };

class Collector {
 public:
  // `root` is open; `say` takes the program's one-line messages.
  Collector(int root, std::string root_path, std::function<void(const std::string&)> say,
            GroupSync group_sync = GroupSync::filesystem);

  // Takes one message off the broker.
  void take(const std::string& topic, const std::string& payload, const std::string& prefix,
            double now);
  // Whether anything was written since the last sync.
  bool unsynced() const { return unsynced_streams_ > 0 || !waiting_.empty(); }
  // Stream bytes written since the last sync.
  std::uint64_t unsynced_bytes() const { return unsynced_bytes_; }
  // Syncs what was written since, as one group, then gives the acknowledgements due: (topic
  // name parts, ack). A failed sync fails the whole group: none of it is acknowledged, and each
  // of its streams is cut back to what it held, to be taken again when sent again.
  std::vector<std::pair<std::string, fleet::Ack>> commit();
  // An acknowledgement the broker would not take (not connected): given again at the next commit.
  void acknowledge_again(const std::string& label);
  // Compression of closed parts, for up to `budget` seconds.
  void compress(double now, double budget);
  const Counts& counts() const { return counts_; }
  std::size_t streams() const { return streams_.size(); }

 private:
  Stream* open_stream(const std::string& host, const std::string& instance, std::string& problem);
  bool host_machine(const std::string& host, const std::string& machine_id, std::string& problem);
  void write_data(Stream& stream, const fleet::Frame& frame, fleet::Contents& contents);
  void write_gap(Stream& stream, const fleet::Frame& frame);
  static bool open_part(Stream& stream, const std::string& stem);
  static void close_part(Stream& stream);
  void recover(Stream& stream);
  bool sync_group(const std::vector<Stream*>& group, std::string& failed);
  void open_announced();
  void held_durable(Stream& stream);
  void cut_back(Stream& stream);
  void refuse(const std::string& why, double now);

  int root_;
  std::string root_path_;
  std::function<void(const std::string&)> say_;
  std::map<std::string, std::unique_ptr<Stream>> streams_;  // by HOST/INSTANCE
  std::map<std::string, std::string> machines_;             // HOST: its machine id
  std::map<std::string, logfolder::Fd> hosts_;              // HOST: its folder
  GroupSync group_sync_;
  tapwriter::Troubles troubles_;  // the group's syncs
  std::size_t unsynced_streams_ = 0;
  std::uint64_t unsynced_bytes_ = 0;
  // Messages waiting for their parts' records to be synced: (topic, payload, prefix).
  std::vector<std::array<std::string, 3>> waiting_;
  Counts counts_;
  double last_refusal_said_ = -1e9;
  std::uint64_t refusals_unsaid_ = 0;
};

// The name of the file in a stream's folder that lists the gaps, one line each:
// "AFTER_STEM AFTER_OFFSET AT_STEM BYTES" (a stem "-" for none; BYTES "?" if not known).
inline constexpr const char* gaps_name = ".tapline-collect.gaps";
// The file in a host's folder naming the machine that ships under that host name.
inline constexpr const char* machine_name = logfolder::collected_host_name;

}  // namespace collect
