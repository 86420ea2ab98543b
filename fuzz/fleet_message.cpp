// The collector's reading of a message off the network: whatever the bytes, a clear refusal or a
// message that encodes back to exactly those bytes, and whose data opens within its declared size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::string problem;
  if (const auto frame = fleet::decode(payload, problem)) {
    FUZZ_CHECK(fleet::encode(*frame) == payload);
    if (frame->kind == fleet::Kind::data) {
      const auto bytes = fleet::open_data(*frame, problem);
      FUZZ_CHECK(!bytes || bytes->size() == frame->data_size);
    }
  } else {
    FUZZ_CHECK(!problem.empty());  // a refusal always says why
  }
  if (const auto ack = fleet::decode_ack(payload, problem)) {
    FUZZ_CHECK(fleet::encode(*ack) == payload);
  }
  return 0;
}
