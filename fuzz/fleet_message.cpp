// The collector's reading of a message off the network: whatever the bytes, a clear refusal or a
// message that encodes back to exactly those bytes, and whose data opens within its declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  std::string problem;
  if (const auto frame = fleet::decode(payload, problem)) {
    if (fleet::encode(*frame) != payload) std::abort();
    if (frame->kind == fleet::Kind::data) {
      const auto bytes = fleet::open_data(*frame, problem);
      if (bytes && bytes->size() != frame->data_size) std::abort();
    }
  } else if (problem.empty()) {
    std::abort();  // a refusal always says why
  }
  if (const auto ack = fleet::decode_ack(payload, problem)) {
    if (fleet::encode(*ack) != payload) std::abort();
  }
  return 0;
}
