// A loopback TCP proxy in front of a store that can break the wire at a chosen moment:
// when a client sends a given command (say "getMore", the fetch of a later batch), the
// proxy runs an action (kill the server, say) and then drops that connection or passes
// the command on. Lets a test put a failure between two batches without any timing.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class FaultProxy {
 public:
  // kPass: the command goes on; kCut: the connection is dropped; kRefuse: the store seems to
  // refuse the command (an error reply, code 2 BadValue, which no client retries) and it
  // never reaches the store.
  enum class Mode { kPass, kCut, kRefuse };

  // target: "127.0.0.1:PORT" of the real store.
  explicit FaultProxy(const std::string& target);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // "127.0.0.1:PORT" to connect to instead of the store.
  std::string Addr() const;

  // The first `times` times a client sends `command` (matched against the first key of an
  // OP_MSG body) after letting `skip` of them through, run action and then cut or pass that
  // message on. With `containing`, only messages that hold those bytes count ("$group": a
  // count's aggregation, not another).
  void Arm(std::string command, Mode mode, std::function<void()> action = {}, int skip = 0, int times = 1,
           std::string containing = "");
  // How often it fired.
  int Fired() const { return fired_; }
  bool Triggered() const { return fired_ > 0; }
  // From now on nothing passes on any connection, either way, and new connections are
  // accepted but lead nowhere: to a client the store seems paused (SIGSTOP).
  void Pause() { paused_ = true; }

 private:
  void AcceptLoop();
  void Serve(int client);

  std::string target_host_;
  int target_port_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> fired_{0};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::string command_;
  std::string containing_;
  Mode mode_ = Mode::kPass;
  int skip_ = 0;
  int times_ = 0;
  std::function<void()> action_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testing_support
