// The collector's reading of a message off the network: whatever the bytes, a clear refusal or a
// message that encodes back to exactly those bytes, whose contents open within their declared
// sizes, and which, stored again, opens to the same bytes and times.
//
// Each input is read twice: as it is, and with a good checksum after it, so that the fuzzer's
// changes reach the fields the checksum guards (few of them would pass it by chance).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "message.hpp"

namespace {

void read_message(std::string_view payload) {
  std::string problem;
  if (const auto frame = fleet::decode(payload, problem)) {
    FUZZ_CHECK(fleet::encode(*frame) == payload);
    if (frame->kind == fleet::Kind::data) {
      if (const auto contents = fleet::open_data(*frame, problem)) {
        FUZZ_CHECK(contents->data().size() == frame->data_size);
        std::uint64_t counted = 0;
        for (const fleet::Run& run : contents->runs) counted += run.count;
        FUZZ_CHECK(counted == frame->data_size);
        if (frame->version == 2) {
          FUZZ_CHECK(fleet::encode_runs(contents->runs).size() == frame->runs_size);
        }
        fleet::Frame again = *frame;
        again.runs = contents->runs;
        fleet::store_data(again, contents->data(), 1);
        const auto back = fleet::decode(fleet::encode(again), problem);
        FUZZ_CHECK(back);
        const auto reopened = fleet::open_data(*back, problem);
        FUZZ_CHECK(reopened && reopened->data() == contents->data() &&
                   reopened->runs == contents->runs);
      }
    }
  } else {
    FUZZ_CHECK(!problem.empty());  // a refusal always says why
  }
  if (const auto ack = fleet::decode_ack(payload, problem)) {
    FUZZ_CHECK(fleet::encode(*ack) == payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_message(input);
  std::string sealed(input);
  const std::uint32_t crc = fleet::crc32c(input);
  for (int i = 0; i < 4; ++i) sealed.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  read_message(sealed);
  return 0;
}
