#include "pushstats/date/date.h"

#include <array>

namespace pushstats::date {

std::string FormatDate(const std::time_t& src, std::string_view layout) {
  std::tm local{};
  if (localtime_r(&src, &local) == nullptr) return std::string();  // year out of range
  const std::string format(layout);
  std::array<char, 128> buffer;
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
  return std::string(buffer.data(), n);
}

std::string FormatDateByInt64(const std::int64_t& src, std::string_view layout) {
  const std::time_t seconds = static_cast<std::time_t>(UnixSeconds(src));
  return FormatDate(seconds, layout);
}

}  // namespace pushstats::date
