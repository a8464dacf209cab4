// Fuzz target: the configuration file reader. The input is a file's text; every line is read
// and applied as the library reads it, and the outcome is checked against a plain model: a
// value is read as strtoll reads it, refused outside the int range, and each property ends up
// with the last acceptable value given to it. libFuzzer's thread only.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "base/base_define_internal.h"
#include "base/config_file.h"
#include "base_define.h"
#include "fuzz_support.h"

namespace gw = com::tazq::wyq::gateway;

namespace {

// The value as the C library reads it (leading white space, sign, decimal digits), or false
// outside the int range.
bool ReferenceInt(const std::string& text, int* number) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *number = static_cast<int>(value);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  wyq_fuzz::QuietLog();
  gw::init_config();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // What the file should leave in the property table: the last acceptable value of each key.
  std::map<std::string, int> expected;
  std::istringstream lines(text);
  std::string line;
  std::string key;
  std::string value;
  for (;;) {
    const gw::ConfigLineRead read = gw::read_config_line(lines, line);
    if (read == gw::ConfigLineRead::kEnd) break;
    wyq_fuzz::Check(line.size() <= gw::CONFIG_LINE_MAX_LEN, "over-long line kept");
    if (read != gw::ConfigLineRead::kLine || !gw::is_config_line_valid(line, key, value)) continue;
    wyq_fuzz::Check(gw::trim_string(key) == key && gw::trim_string(value) == value,
                    "key or value not trimmed");
    int ours = 0;
    int reference = 0;
    const bool parsed = gw::parse_config_int(value, ours);
    // strtoll stops at a zero byte, the reader's own parse at the first non-digit: they agree
    // on values without one.
    if (value.find('\0') == std::string::npos) {
      const bool reference_parsed = ReferenceInt(value, &reference);
      wyq_fuzz::Check(parsed == reference_parsed, "value range verdict differs from strtoll");
      wyq_fuzz::Check(!parsed || ours == reference, "value differs from strtoll");
    }
    // The table is looked up by the key's C text, over the width of its name field.
    if (parsed && ours >= 0) {
      expected[std::string(key.c_str()).substr(0, gw::TAZQ_GRPC_PROPERTY_KEY_MAX_LEN - 1)] = ours;
    }
  }

  std::istringstream file(text);
  gw::apply_config_stream(file);
  for (const auto& [name, number] : expected) {
    const int stored = gw::get_int_property_value(name.c_str());
    if (stored == gw::UNKNOWN_PROPERTY_NAME) continue;
    wyq_fuzz::Check(stored == number, "a property does not hold the file's last value for it");
  }
  gw::init_config();  // the next input starts from the defaults again
  return 0;
}
