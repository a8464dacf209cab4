// Reader of the configuration file: file search, line splitting and value parsing. Runs on the
// thread that calls init_env()/init_config(); it only writes the property table through
// set_int_property_value.
#include "base/config_file.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <string>

#include "base_define.h"
#include "log_define.h"

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

bool is_blank_leter(char c) {
  return c == ' ' || c == '\t';
}

std::string trim_string(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank_leter(text[begin])) ++begin;
  while (end > begin && is_blank_leter(text[end - 1])) --end;
  // For "\t a b " the result is "a b"; a text of blanks only gives the empty text.
  return text.substr(begin, end - begin);
}

bool is_config_line_valid(const std::string& line, std::string& key, std::string& value) {
  const std::size_t equal = line.find('=');
  if (equal == std::string::npos) return false;
  key = trim_string(line.substr(0, equal));
  value = trim_string(line.substr(equal + 1));
  // Only the first "=" splits the line, so "a=b=c" gives key "a" and value "b=c".
  return !key.empty() && key[0] != '#' && !value.empty();
}

bool parse_config_int(const std::string& text, int& number) {
  std::size_t pos = 0;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulate in the negative range, which holds INT_MIN.
  long long accumulated = 0;
  for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos) {
    accumulated = accumulated * 10 - (text[pos] - '0');
    // Checking at each digit stops the long long before it can overflow; for "-2147483648" the sum
    // reaches INT_MIN exactly and is kept.
    if (accumulated < static_cast<long long>(INT_MIN)) return false;
  }
  if (!negative) {
    // The positive bound is one smaller: "2147483648" sums to -2147483648, fails here and is
    // reported out of range.
    if (accumulated < -static_cast<long long>(INT_MAX)) return false;
    accumulated = -accumulated;
  }
  // Text with no digits, such as "abc", leaves 0 and still succeeds, so "key = abc" sets the
  // property to 0.
  number = static_cast<int>(accumulated);
  return true;
}

ConfigLineRead read_config_line(std::istream& in, std::string& line) {
  line.clear();
  bool too_long = false;
  bool any = false;
  std::istream::int_type c;
  while ((c = in.get()) != std::istream::traits_type::eof()) {
    any = true;
    if (c == '\n') break;
    if (line.size() < CONFIG_LINE_MAX_LEN) {
      line.push_back(static_cast<char>(c));
    } else {
      too_long = true;  // keep consuming up to the line break, so the tail is no line of its own
    }
  }
  // A lone line break sets any, so an empty line is kLine with empty text, and only a read that
  // gets no character at all means the end.
  if (!any) return ConfigLineRead::kEnd;
  if (too_long) {
    line.clear();
    return ConfigLineRead::kTooLong;
  }
  return ConfigLineRead::kLine;
}

std::vector<std::string> config_file_candidates() {
  std::vector<std::string> candidates;
  const char* folder = std::getenv(TAZQ_NEMBRIX_ENV_CONFIG_FOLDER);
  // An empty variable counts as unset, so no path beginning with "/" is tried.
  if (folder != nullptr && folder[0] != '\0') {
    candidates.push_back(std::string(folder) + "/" + TAZQ_NEMBRIX_PROPERTIES_FILENAME);
  }
  candidates.push_back(std::string("config/") + TAZQ_NEMBRIX_PROPERTIES_FILENAME);
  candidates.push_back(TAZQ_NEMBRIX_PROPERTIES_FILENAME);
  return candidates;
}

void apply_config_stream(std::istream& in) {
  std::string line;
  std::string key;
  std::string value;
  int line_number = 0;
  for (;;) {
    const ConfigLineRead read = read_config_line(in, line);
    if (read == ConfigLineRead::kEnd) break;
    // Counted before the too-long check, so warnings give the file's own line numbers.
    ++line_number;
    if (read == ConfigLineRead::kTooLong) {
      warning_print("config line %d is longer than %d characters, ignored", line_number,
                    static_cast<int>(CONFIG_LINE_MAX_LEN));
      continue;
    }
    if (!is_config_line_valid(line, key, value)) continue;
    int number = 0;
    if (!parse_config_int(value, number)) {
      warning_print("config value of [%s] is out of range, ignored", key.c_str());
      continue;
    }
    // Negative numbers are dropped without a warning, unlike out-of-range ones.
    if (number < 0) continue;
    set_int_property_value(key.c_str(), number);
  }
}

void load_config_file() {
  for (const std::string& path : config_file_candidates()) {
    // Binary mode keeps a carriage return before the line break, and trim_string leaves it in
    // place; parse_config_int stops at it, so "5\r" still reads as 5.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) continue;
    apply_config_stream(file);
    // The first file that opens is the only one read, even when none of its lines applies.
    return;
  }
}

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com
