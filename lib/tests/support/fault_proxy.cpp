/*
 * Relays bytes between loopback clients and a store, with a serving thread per connection.
 * Requests are reassembled into whole messages so that an armed command can be recognised and then
 * passed on, cut or answered here, while a second thread copies replies back unparsed. The mutex
 * guards the armed rule and the socket and thread lists; the stop, pause and firing state is
 * atomic and is also read without it. Threads blocked on a socket are woken by shutting that
 * socket down, and the descriptors of served connections are closed only after their threads are
 * joined.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <bson/bson.h>
#include <stdexcept>

namespace testing_support {

namespace {

// A stream socket may deliver fewer bytes than asked for, so this loops until n have arrived.
// False means the peer closed or an error came first, and p may then be partly filled.
bool ReadFull(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteFull(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which would end the test process.
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The command name of an OP_MSG: the first key of its body section.
std::string CommandOf(const std::string& message) {
  constexpr std::int32_t kOpMsg = 2013;
  // Header 16, flags 4, section kind 1, BSON length 4, then an element type and at least one key
  // byte: 27 bytes, so the fixed offsets below stay inside the message.
  if (message.size() < 16 + 4 + 1 + 4 + 2) return {};
  std::int32_t opcode;
  std::memcpy(&opcode, message.data() + 12, 4);
  if (opcode != kOpMsg || message[20] != 0) return {};
  const char* key = message.data() + 16 + 4 + 1 + 4 + 1;  // past the first element's type
  const std::size_t room = message.size() - (16 + 4 + 1 + 4 + 1);
  return std::string(key, strnlen(key, room));
}

// The reply of a store that refuses the command of `request` (an OP_MSG).
std::string RefusalOf(const std::string& request) {
  bson_t body = BSON_INITIALIZER;
  BSON_APPEND_DOUBLE(&body, "ok", 0.0);
  BSON_APPEND_UTF8(&body, "errmsg", "refused by the test's fault proxy");
  BSON_APPEND_INT32(&body, "code", 2);
  BSON_APPEND_UTF8(&body, "codeName", "BadValue");
  // The zeros already give flag bits 0 and section kind 0; the header fields are filled in below,
  // once the total length is known.
  std::string reply(16 + 4 + 1, '\0');
  reply.append(reinterpret_cast<const char*>(bson_get_data(&body)), body.len);
  bson_destroy(&body);
  const std::int32_t length = static_cast<std::int32_t>(reply.size()), requestId = 0, opcode = 2013;
  std::memcpy(reply.data(), &length, 4);
  std::memcpy(reply.data() + 4, &requestId, 4);
  std::memcpy(reply.data() + 8, request.data() + 4, 4);  // responseTo: the request's id
  std::memcpy(reply.data() + 12, &opcode, 4);
  return reply;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& target) {
  const auto colon = target.rfind(':');
  target_host_ = target.substr(0, colon);
  target_port_ = std::stoi(target.substr(colon + 1));

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for Addr().
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("proxy: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  // Set before the listener is shut down, so that an accept loop woken by it finds the flag and
  // ends.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  // Once the acceptor is gone, threads_ can no longer grow and may be walked without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // The lock is released by now because Serve takes it too; joining while holding it could
  // deadlock.
  for (auto& t : threads_) t.join();
  for (const int fd : sockets_) ::close(fd);
}

std::string FaultProxy::Addr() const { return "127.0.0.1:" + std::to_string(port_); }

void FaultProxy::Arm(std::string command, Mode mode, std::function<void()> action, int skip, int times,
                     std::string containing) {
  std::lock_guard lock(mutex_);
  containing_ = std::move(containing);
  skip_ = skip;
  times_ = times;
  command_ = std::move(command);
  mode_ = mode;
  action_ = std::move(action);
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard lock(mutex_);
    // Checked again under the lock: a connection accepted while the destructor was starting must
    // not get a thread.
    if (stopping_) {
      ::close(client);
      return;
    }
    sockets_.push_back(client);
    threads_.emplace_back([this, client] { Serve(client); });
  }
}

void FaultProxy::Serve(int client) {
  // A paused proxy keeps the connection open and discards what arrives, until the client leaves or
  // the destructor shuts the socket.
  if (paused_) {
    char buffer[4096];
    while (::recv(client, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
  ::inet_pton(AF_INET, target_host_.c_str(), &addr.sin_addr);
  {
    std::lock_guard lock(mutex_);
    sockets_.push_back(server);
  }
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(client, SHUT_RDWR);
    return;
  }
  // Replies flow back untouched.
  std::thread back([this, client, server] {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      // While paused, replies are still read but thrown away, so the connection stays up and
      // silent.
      if (!paused_ && !WriteFull(client, buffer, static_cast<std::size_t>(got))) break;
    }
    ::shutdown(client, SHUT_RDWR);
  });
  // Requests are read whole so that their command can be seen.
  for (;;) {
    char header[4];
    if (!ReadFull(client, header, 4)) break;
    std::int32_t length;
    std::memcpy(&length, header, 4);
    // The length counts the 16-byte header itself; the bounds also reject negative values and cap
    // the allocation below.
    if (length < 16 || length > 48 * 1024 * 1024) break;
    std::string message(static_cast<std::size_t>(length), '\0');
    std::memcpy(message.data(), header, 4);
    if (!ReadFull(client, message.data() + 4, message.size() - 4)) break;

    std::function<void()> action;
    Mode mode = Mode::kPass;
    bool fire = false;
    {
      std::lock_guard lock(mutex_);
      // skip_ drops only for messages that pass the tests before it. With skip 1 and times 1, the
      // first match takes it from 1 to 0 and passes; the second finds 0 and fires.
      if (!command_.empty() && fired_ < times_ && CommandOf(message) == command_ &&
          message.find(containing_) != std::string::npos && skip_-- <= 0) {
        ++fired_;
        fire = true;
        action = action_;
        mode = mode_;
      }
    }
    if (fire) {
      // Runs on a copy and outside the lock, so an action may call Arm. If it calls Pause, the
      // check further down swallows this same message.
      if (action) action();
      if (mode == Mode::kCut) break;
      if (mode == Mode::kRefuse) {
        // The client sends its next command only after this reply: no other is in flight.
        const std::string reply = RefusalOf(message);
        if (!WriteFull(client, reply.data(), reply.size())) break;
        continue;
      }
    }
    if (paused_) continue;
    if (!WriteFull(server, message.data(), message.size())) break;
  }
  ::shutdown(server, SHUT_RDWR);
  ::shutdown(client, SHUT_RDWR);
  // Both sockets are shut down first, which ends the reply thread's blocking calls; destroying the
  // thread object unjoined would terminate the process.
  back.join();
}

}  // namespace testing_support
