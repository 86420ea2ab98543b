// --broker as a user types it: whatever the text, a clear refusal or an address whose scheme, host
// and port are sound and which, written back as a URL, parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string problem;
  const auto address = fleet::parse_broker(url, problem);
  if (!address) {
    FUZZ_CHECK(!problem.empty());  // a refusal always says why
    return 0;
  }
  FUZZ_CHECK(address->tls == url.starts_with("mqtts://"));
  FUZZ_CHECK(address->port >= 1 && address->port <= 65535);
  FUZZ_CHECK(!address->host.empty() && address->host.size() <= 253);
  FUZZ_CHECK(address->host.find_first_of("/?#@[] \t\n") == std::string::npos);
  const std::string again = fleet::url(*address);
  std::string again_problem;
  const auto reparsed = fleet::parse_broker(again, again_problem);
  FUZZ_CHECK(reparsed && reparsed->host == address->host && reparsed->port == address->port &&
             reparsed->tls == address->tls);
  return 0;
}
