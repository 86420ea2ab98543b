// A transparent serial gateway (RTU over TCP), all on loopback: the controller on a pty, socat
// passing that pty through a listening TCP port (the gateway), socat connecting to it and making
// a local pty as the README's recipe does (the example unit's own command line), kept running as
// systemd would, and tapline on that pty's link. The gateway is killed mid-stream and started
// again: tapline opens the new pty by name and carries on.
//
// What the drop may cost: tapline waits for each reply before it asks again, so at most one reply
// is in flight when the gateway dies. If that is a data reply, the controller has handed out its
// bytes and they never reach tapline (a reply cut short fails its CRC, and one stuck in the
// controller's pty comes after the connection is back, before the reply it precedes, and is
// skipped as a stray). So the output is the stream the controller handed out, whole, or with
// exactly one data reply's bytes missing, that reply sent around the drop. Nothing else may be
// missing, doubled or reordered.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pacing.hpp"
#include "session.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Bytes;
using testsupport::Child;

// The example unit's socat command line, for the gateway at `gateway` (HOST:PORT) and with the
// link at `link`: what the recipe runs, word for word but for those two.
std::vector<std::string> recipe_command(const std::string& gateway, const std::string& link) {
  std::ifstream unit(GATEWAY_UNIT);
  std::string line;
  while (std::getline(unit, line) && line.rfind("ExecStart=", 0) != 0) {
  }
  // socat's words, after the launcher that waits for the gateway before it runs socat.
  const auto socat = line.find(" /usr/bin/socat ");
  EXPECT_NE(socat, std::string::npos) << GATEWAY_UNIT << ": " << line;
  if (socat != std::string::npos) line = "ExecStart=" + line.substr(socat + 1);
  const auto replace = [&line](const std::string& from, const std::string& to) {
    const auto at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from << " is not in " << line;
    if (at != std::string::npos) line.replace(at, from.size(), to);
  };
  replace("ExecStart=/usr/bin/socat", SOCAT_PROGRAM);
  replace("${GATEWAY}", gateway);
  replace("/run/tapline-gateway/%i/tty", link);
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Keeps a command running as systemd's Restart=always does: started again `pause` after it ends.
class Supervised {
 public:
  Supervised(std::vector<std::string> argv, std::chrono::milliseconds pause)
      : thread_([this, argv = std::move(argv), pause] {
          while (!stopping_) {
            Child child(argv, -1);
            ++starts_;
            while (!stopping_ && !child.wait_for(20ms)) {
            }
            if (!stopping_) std::this_thread::sleep_for(pause);
          }  // the child is killed when it goes out of scope
        }) {}
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;
  ~Supervised() {
    stopping_ = true;
    thread_.join();
  }
  unsigned starts() const { return starts_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> starts_{0};
  std::thread thread_;
};

// The gateway: socat listening on loopback, passing the bytes to and from the controller's pty,
// whose rate it sets as a gateway's serial side does.
std::unique_ptr<Child> start_gateway(const std::string& controller_link, const std::string& port) {
  return std::make_unique<Child>(
      std::vector<std::string>{SOCAT_PROGRAM, "-d", "-d",
                               "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr",
                               "FILE:" + controller_link + ",rawer,b115200"},
      -1);
}

// The port socat says it listens on ("... listening on AF=2 127.0.0.1:PORT").
std::optional<std::string> listening_port(const Child& socat) {
  const std::string said = "listening on AF=2 127.0.0.1:";
  const std::string err = socat.stderr_text();
  const auto at = err.find(said);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + said.size();
  const auto to = err.find_first_not_of("0123456789", from);
  if (to == from || to == std::string::npos) return std::nullopt;
  return err.substr(from, to - from);
}

struct Reply {
  double seconds;  // when the controller sent it
  std::size_t from, length;
};

// Where each data reply's bytes sit in the stream the controller handed out.
std::vector<Reply> data_replies(const std::vector<tapsim::TraceEntry>& trace) {
  std::vector<Reply> replies;
  std::size_t at = 0;
  for (const e2e::Exchange& exchange : e2e::exchanges(trace)) {
    if (!exchange.delivered_data()) continue;
    const std::size_t length = std::size_t{2} * exchange.quantity;
    replies.push_back({exchange.accepted_reply()->seconds, at, length});
    at += length;
  }
  return replies;
}

TEST(TransparentGateway, TaplineReadsThroughSocatAndADropCostsAtMostTheReplyInFlight) {
  const testsupport::TempDir dir;
  const std::string controller_link = dir / "controller";
  const std::string local_link = dir / "gateway-tty";
  tapsim::Options options;  // paced, at the rate the gateway sets on the controller's pty
  options.link = controller_link;
  options.buffer_limit = 1 << 16;  // the whole stream waits: every pass but the last reads 64
  tapsim::Controller controller(options);
  const Bytes stream = e2e::random_bytes(14000, 21);
  controller.feed(0, stream);
  controller.start();

  auto gateway = start_gateway(controller_link, "0");
  std::optional<std::string> port;
  ASSERT_TRUE(e2e::eventually([&] { return (port = listening_port(*gateway)).has_value(); }, 5s))
      << gateway->stderr_text();
  const Supervised local(recipe_command("127.0.0.1:" + *port, local_link), 200ms);
  // tapline refuses a device that is missing at its start (the service starts it again).
  ASSERT_TRUE(e2e::eventually([&] { return access(local_link.c_str(), F_OK) == 0; }, 5s));
  e2e::Tap tap(local_link, 0, {"115200"});

  // The drop: the gateway dies a third of the way in, while the controller answers a data read
  // (its reply then goes out with no one to pass it on), and comes back on its port.
  ASSERT_TRUE(e2e::eventually([&] { return tap.output_size() >= stream.size() / 3; }, 20s))
      << tap.output_size() << " bytes; socat: " << gateway->stderr_text();
  ASSERT_TRUE(e2e::eventually(
      [&] {
        const auto trace = controller.trace();
        return trace.back().direction == tapsim::Direction::request &&
               trace.back().bytes == e2e::data_request(0, 64);
      },
      5s, 1ms));
  const double dropped_at = tapsim::to_seconds(tapsim::monotonic_now());
  gateway->signal(SIGKILL);
  ASSERT_TRUE(gateway->wait_for(2000ms).has_value());
  ASSERT_TRUE(e2e::eventually([&] { return local.starts() >= 2; }, 5s))
      << "socat on the local side ends with the connection and is started again";
  std::this_thread::sleep_for(300ms);  // the gateway stays away a while
  gateway = start_gateway(controller_link, *port);
  const double back_at = tapsim::to_seconds(tapsim::monotonic_now());

  ASSERT_TRUE(e2e::eventually([&] { return controller.account(0).waiting == 0; }, 30s))
      << controller.account(0).waiting << " bytes still waiting; tapline wrote "
      << tap.output_size();
  const Bytes handed_out = controller.account(0).delivered;
  ASSERT_TRUE(e2e::same_bytes(handed_out, stream));
  // The controller counts a reply's bytes as handed out when it takes them, and traces the reply
  // when it has sent it, after the line's time: the trace may be a reply behind for a moment.
  std::vector<Reply> replies;
  e2e::eventually(
      [&] {
        replies = data_replies(controller.trace());
        return !replies.empty() && replies.back().from + replies.back().length >= handed_out.size();
      },
      2000ms);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().from + replies.back().length, handed_out.size())
      << "every data reply carried real bytes only";

  // tapline has written the last reply once its size is that of the stream, whole or less one
  // reply of at most 128 bytes; give it the moment it takes.
  e2e::eventually([&] { return tap.output_size() >= handed_out.size(); }, 1000ms);
  const Bytes written = tap.output();
  // A data reply sent while the gateway was down can reach no one.
  const auto sent_while_down = std::find_if(replies.begin(), replies.end(), [&](const Reply& r) {
    return r.seconds > dropped_at && r.seconds < back_at;
  });
  RecordProperty("lost_bytes", static_cast<int>(handed_out.size() - written.size()));
  EXPECT_TRUE(tap.process().wait_for(0ms) == std::nullopt) << "tapline kept running throughout";
  if (written.size() == handed_out.size()) {
    EXPECT_TRUE(e2e::same_bytes(written, handed_out));
    EXPECT_EQ(sent_while_down, replies.end()) << "a reply sent while the gateway was down came";
    return;
  }
  // Exactly one data reply is missing: the first byte that differs starts it.
  const auto differs =
      std::mismatch(written.begin(), written.end(), handed_out.begin(), handed_out.end());
  const auto from = static_cast<std::size_t>(differs.first - written.begin());
  const auto lost = std::find_if(replies.begin(), replies.end(),
                                 [from](const Reply& reply) { return reply.from == from; });
  ASSERT_NE(lost, replies.end()) << "the output parts from the stream at byte " << from
                                 << ", which starts no data reply";
  EXPECT_TRUE(e2e::same_bytes(written, e2e::without(handed_out, lost->from, lost->length)));
  EXPECT_LE(lost->length, 128U);
  EXPECT_GT(lost->seconds, dropped_at - 1.0) << "the lost reply was sent around the drop";
  EXPECT_LT(lost->seconds, back_at) << "no reply is lost once the gateway is back";
  if (sent_while_down != replies.end()) {
    EXPECT_EQ(sent_while_down, lost);
  }
}

}  // namespace
