// A real browser for the tests of pages: Debian's Chromium, headless, driven over its
// DevTools protocol on a socket (--remote-debugging-pipe). A test opens a page, reads what
// the page asked for and logged, evaluates a script in it and takes a screenshot.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// What one page did in the browser.
struct PageVisit {
  std::vector<std::string> requests;  // every URL it asked for, its own included, blocked ones too
  std::vector<std::string> errors;    // console errors, uncaught exceptions, the browser's errors about it
  nlohmann::json probe;               // the value of the probe script
  std::vector<std::uint8_t> png;      // a screenshot of the whole page
};

// A PNG's pixels as RGB, row by row.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

std::optional<Image> DecodePng(const std::vector<std::uint8_t>& png);

class HeadlessBrowser {
 public:
  // Starts chromium (found on PATH) with a fresh profile folder of its own, started as the
  // tests run (as root): no sandbox, no GPU, no network of its own (background networking,
  // component updates, sync and QUIC off). Error() says why when it did not start.
  HeadlessBrowser();
  // Closes the browser, or kills its process group when it does not end, and removes its
  // profile.
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  const std::string& Error() const { return error_; }

  // Opens url in a new tab of width × height CSS pixels (a phone's touch screen below 600),
  // waits for its load event, evaluates probe (a JavaScript expression whose value is
  // JSON), takes a screenshot of the whole page and closes the tab. Nothing, with Error()
  // saying why, when the browser does not answer within the timeout or reports a failure.
  std::optional<PageVisit> Visit(const std::string& url, int width, int height, const std::string& probe);

 private:
  // Sends a command and returns its result; the events that come before it go to events_.
  std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& params,
                                     const std::string& session = {});
  // The next message, within the deadline.
  std::optional<nlohmann::json> Receive(std::chrono::steady_clock::time_point deadline);
  bool Fail(std::string why);

  std::string profile_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::string buffer_;
  int nextId_ = 0;
  std::vector<nlohmann::json> events_;
  std::string error_;
};

}  // namespace testing_support
