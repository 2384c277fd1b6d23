/*
 * Drives a headless Chromium over its debugging protocol and reports what a page showed, requested
 * and complained about. The constructor starts the browser with one end of a socket pair, over
 * which both sides exchange JSON messages that each end in a NUL byte. Visit is a sequence of
 * Call, which sends a numbered command and reads through Receive until its answer comes; messages
 * without a number are events and collect in events_ until Visit sorts them. A failure leaves its
 * reason in error_, and Visit refuses to start while that is set. Buffer, events and numbering are
 * shared without a lock, so one thread at a time may use a browser.
 */
#include "support/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <thread>

namespace testing_support {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine and a sanitized build beside it; a browser that says
// nothing for this long has hung.
constexpr auto kAnswerTimeout = std::chrono::seconds(60);

// The executable named on PATH, or empty.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  // The bound is <= so that the last entry also ends the loop: with "/a:/b" (size 5) end is 2,
  // then 5, and start becomes 6.
  for (std::size_t start = 0; start <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// Gathers six bits per character and emits a byte whenever eight are there. "TWE=" gives 19, 22
// and 4: after the second, 12 bits yield 77 ('M') and leave 4; after the third, 10 bits yield 97
// ('a') and leave 2, which are dropped.
std::vector<std::uint8_t> Base64Decode(const std::string& text) {
  std::array<int, 256> value;
  value.fill(-1);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) continue;  // padding
    // Bits already emitted stay in the upper part and are shifted out in time; unsigned arithmetic
    // makes that well defined, and the cast below keeps just the low eight.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// The text a console call or an exception carries.
std::string Describe(const json& values) {
  std::string out;
  // A plain value is written as JSON, so strings keep their quotes. Objects sent by reference have
  // no value, only a description; an argument with neither is left out.
  for (const json& v : values) {
    if (v.contains("value")) out += v["value"].dump() + " ";
    else if (v.contains("description")) out += v["description"].get<std::string>() + " ";
  }
  return out;
}

}  // namespace

// Gives rows from the top, three bytes per pixel with no padding between rows, whatever colour
// format the file has. Data that libpng cannot read gives nullopt.
std::optional<Image> DecodePng(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Has to come between the two reads: the first fills in the file's own format, and
  // PNG_IMAGE_SIZE and the second go by the one set here.
  image.format = PNG_FORMAT_RGB;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// A constructor cannot return a failure, so each early return leaves its reason in error_. The
// members are set step by step, and the destructor undoes only the steps that were reached.
HeadlessBrowser::HeadlessBrowser() {
  const std::string chromium = OnPath("chromium");
  if (chromium.empty()) {
    error_ = "chromium is not installed (scripts/setup installs Debian's package)";
    return;
  }
  // mkdtemp replaces the X's in this very string, so each browser has a profile of its own.
  std::string folder = testing::TempDir() + "/chromium-profile-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    error_ = "no profile folder: " + std::string(std::strerror(errno));
    return;
  }
  profile_ = folder;
  int ends[2];
  // A socket carries both directions, so one pair serves the two descriptors that
  // --remote-debugging-pipe uses: 3 for commands and 4 for answers.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error_ = "no socket pair: " + std::string(std::strerror(errno));
    return;
  }
  // Everything the child needs is made before the fork: it only redirects and executes.
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--hide-scrollbars",
                                   "--force-color-profile=srgb",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile_,
                                   "about:blank"};
  // The pointers lead into the strings of args, which must not change from here on; execv needs
  // the null pointer at the end.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Beside the profile folder, not in it, which is why the destructor removes it separately.
  const std::string log = profile_ + ".log";
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);  // its helpers in a group of their own, which the destructor can end
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::dup2(ends[1], 3) < 0 || ::dup2(ends[1], 4) < 0) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  // Stored before the fork is checked, so that the destructor closes it even when there is no
  // child.
  socket_ = ends[0];
  if (pid_ < 0) {
    error_ = "fork failed: " + std::string(std::strerror(errno));
    return;
  }
  // The first answer proves that the browser is up. If the program could not be executed, the
  // child's exit closes its end and this call fails at once instead of waiting for the timeout.
  if (!Call("Browser.getVersion", json::object())) error_ = "chromium did not answer: " + error_ + " (its log: " + log + ")";
}

HeadlessBrowser::~HeadlessBrowser() {
  if (socket_ >= 0 && pid_ > 0) {
    // Asks for an orderly end without waiting for the answer; the exit of the process is what
    // counts below.
    const std::string close = json({{"id", ++nextId_}, {"method", "Browser.close"}}).dump();
    ::send(socket_, close.c_str(), close.size() + 1, MSG_NOSIGNAL);
  }
  if (socket_ >= 0) ::close(socket_);
  if (pid_ > 0) {
    int status = 0;
    bool ended = false;
    // Allows 200 times 50 ms, about 10 seconds, before the whole process group is killed. waitpid
    // also reaps the child, so no zombie is left.
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // Comes after the wait, since a running browser still writes to its profile. The error_code
  // forms keep a failed removal from throwing out of a destructor.
  if (!profile_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(profile_, ignored);
    std::filesystem::remove(profile_ + ".log", ignored);
  }
}

// Nothing here clears error_ again, so after one failure all later visits are refused.
bool HeadlessBrowser::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

// Returns the next whole message. One recv may bring half a message or several, so bytes after the
// NUL stay in buffer_ for the next call. A message already complete there is returned without a
// look at the deadline.
std::optional<json> HeadlessBrowser::Receive(Clock::time_point deadline) {
  std::size_t end;
  while ((end = buffer_.find('\0')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{socket_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      Fail("no answer from chromium in time");
      return std::nullopt;
    }
    char chunk[65536];
    const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
    // A signal interrupted the read; the next round works out the time left anew.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail("chromium closed its end of the protocol");
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  json message = json::parse(buffer_.substr(0, end), nullptr, /*allow_exceptions=*/false);
  // Removed before the check, so that a malformed message is not read a second time.
  buffer_.erase(0, end + 1);
  if (message.is_discarded()) {
    Fail("chromium sent a message that is not JSON");
    return std::nullopt;
  }
  return message;
}

// An empty session addresses the browser itself, any other the page attached under that id. The
// result is nullopt on a timeout, a lost connection or an error answer.
std::optional<json> HeadlessBrowser::Call(const std::string& method, const json& params, const std::string& session) {
  if (socket_ < 0) return std::nullopt;
  const int id = ++nextId_;
  json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  const std::string text = command.dump();
  // The size plus one sends the string's closing NUL, which ends the message. MSG_NOSIGNAL makes a
  // vanished browser an error here rather than a SIGPIPE that would end the test process.
  if (::send(socket_, text.c_str(), text.size() + 1, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size() + 1)) {
    Fail("chromium is gone");
    return std::nullopt;
  }
  // One deadline for all messages read below, so a steady flow of events cannot put off the
  // timeout.
  const auto deadline = Clock::now() + kAnswerTimeout;
  while (std::optional<json> message = Receive(deadline)) {
    if (!message->contains("id")) {
      events_.push_back(std::move(*message));
      continue;
    }
    // An answer to some other command is dropped, not taken for this one.
    if ((*message)["id"] != id) continue;
    if (message->contains("error")) {
      Fail(method + ": " + (*message)["error"].dump());
      return std::nullopt;
    }
    return (*message)["result"];
  }
  return std::nullopt;
}

// Opens the page in a fresh tab, waits for its load event, evaluates probe in it, takes the
// screenshot and closes the tab. Any step that fails ends the visit with nullopt.
std::optional<PageVisit> HeadlessBrowser::Visit(const std::string& url, int width, int height,
                                                const std::string& probe) {
  if (!error_.empty()) return std::nullopt;
  // The tab starts blank so that the event domains are on before the real page loads; its first
  // requests and errors would otherwise be missed.
  const auto target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return std::nullopt;
  const std::string targetId = (*target)["targetId"];
  const auto attached = Call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}});
  if (!attached) return std::nullopt;
  const std::string session = (*attached)["sessionId"];
  for (const char* domain : {"Runtime.enable", "Log.enable", "Network.enable", "Page.enable"}) {
    if (!Call(domain, json::object(), session)) return std::nullopt;
  }
  // Scale factor 1 makes one CSS pixel one pixel of the screenshot. A width of 599 is shown as a
  // mobile device, 600 is not.
  if (!Call("Emulation.setDeviceMetricsOverride",
            {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", width < 600}}, session)) {
    return std::nullopt;
  }
  // Events left from the blank page must go: its load event could be taken for that of the page
  // asked for.
  events_.clear();
  const auto navigated = Call("Page.navigate", {{"url", url}}, session);
  if (!navigated) return std::nullopt;
  // A failed navigation still comes as a normal answer with errorText in it, so Call does not
  // report it.
  if (navigated->contains("errorText")) {
    Fail("navigation failed: " + (*navigated)["errorText"].dump());
    return std::nullopt;
  }
  const auto loaded = [&] {
    return std::any_of(events_.begin(), events_.end(), [&](const json& e) {
      return e.value("method", "") == "Page.loadEventFired" && e.value("sessionId", "") == session;
    });
  };
  const auto deadline = Clock::now() + kAnswerTimeout;
  // Looks through events_ before reading on, because the load event may have come while Call was
  // waiting for the answer to Page.navigate.
  while (!loaded()) {
    std::optional<json> message = Receive(deadline);
    if (!message) return std::nullopt;
    events_.push_back(std::move(*message));
  }
  PageVisit visit;
  const auto evaluated = Call("Runtime.evaluate", {{"expression", probe}, {"returnByValue", true}}, session);
  if (!evaluated) return std::nullopt;
  if (evaluated->contains("exceptionDetails")) {
    Fail("the probe threw: " + (*evaluated)["exceptionDetails"].dump());
    return std::nullopt;
  }
  // A probe that yields undefined has no value in its answer and becomes a JSON null.
  visit.probe = (*evaluated)["result"].value("value", json());
  const auto shot = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session);
  if (!shot) return std::nullopt;
  visit.png = Base64Decode((*shot)["data"]);
  if (!Call("Target.closeTarget", {{"targetId", targetId}})) return std::nullopt;

  // Sorted only now, so that requests and errors raised during the probe and the screenshot count
  // too.
  for (const json& event : events_) {
    if (event.value("sessionId", "") != session) continue;
    const std::string method = event.value("method", "");
    const json& params = event["params"];
    if (method == "Network.requestWillBeSent") visit.requests.push_back(params["request"]["url"]);
    // Only console.error and a failed console.assert count as errors; warnings and plain logs do
    // not.
    if (method == "Runtime.consoleAPICalled" && (params["type"] == "error" || params["type"] == "assert")) {
      visit.errors.push_back("console: " + Describe(params["args"]));
    }
    if (method == "Runtime.exceptionThrown") visit.errors.push_back("exception: " + params["exceptionDetails"].dump());
    if (method == "Log.entryAdded" && params["entry"]["level"] == "error") {
      visit.errors.push_back("browser: " + params["entry"].value("text", ""));
    }
  }
  events_.clear();
  return visit;
}

}  // namespace testing_support
