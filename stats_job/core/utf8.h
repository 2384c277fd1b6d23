// Text that may go into log lines, the report and the driver: UTF-8 without NUL bytes.
#pragma once

#include <bson/bson.h>

#include <string_view>

namespace stats {

inline bool IsUtf8(std::string_view text) {
  return bson_utf8_validate(text.data(), text.size(), /*allow_null=*/false);
}

}  // namespace stats
