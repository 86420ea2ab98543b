// The writer's record of its parts, as a power cut or a user may leave it. Input: a byte for the
// size of the pieces it is appended in, then the record's text.
// Checks: read on as it grows, piece by piece, the record gives what it gives read whole; it
// lists only stems that name a part; a line that is neither +STEM nor -STEM is told, a torn last
// line is not.
#include "record.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFolder folder;
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 64 + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  folder.put(logfolder::record_name, text.substr(0, piece));
  logfolder::RecordReader reader(folder.fd());
  for (std::size_t at = piece; at < text.size(); at += piece) {
    folder.append(logfolder::record_name, text.substr(at, piece));
    reader.refresh();
  }
  FUZZ_CHECK(!reader.refresh());  // nothing added since

  const logfolder::Record whole = logfolder::read_record(folder.fd());
  FUZZ_CHECK(whole.found && reader.record().found);
  FUZZ_CHECK(reader.record().stems == whole.stems);
  FUZZ_CHECK(reader.record().problem == whole.problem);
  for (const std::string& stem : whole.stems) {
    const auto parts = logfolder::parse_name(logfolder::plain_name(stem));
    FUZZ_CHECK(parts && parts->stem == stem);
  }

  // Damage is a complete line that is not a change of a part.
  bool damaged = false;
  const std::string_view complete = text.substr(0, text.rfind('\n') + 1);
  for (std::size_t at = 0; at < complete.size();) {
    const std::size_t end = complete.find('\n', at);
    const std::string_view line = complete.substr(at, end - at);
    at = end + 1;
    const bool change = line.size() >= 2 && (line[0] == '+' || line[0] == '-') &&
                        logfolder::parse_name(logfolder::plain_name(line.substr(1)));
    damaged = damaged || !change;
  }
  FUZZ_CHECK(whole.problem.empty() == !damaged);
  return 0;
}
