// Reader of the configuration file "tazq-nembrix-cpp-config.conf": where it is looked for, how a
// "key = value" line is split and how a value is read. Runs on the thread of init_env().
#ifndef WYQ_GATEWAY_CONFIG_FILE_H
#define WYQ_GATEWAY_CONFIG_FILE_H

#include <iosfwd>
#include <string>
#include <vector>

namespace com {
namespace tazq {
namespace wyq {
namespace gateway {

// Longest line the reader accepts (the line buffer holds this many characters and a NUL).
constexpr std::size_t CONFIG_LINE_MAX_LEN = 2047;

// True for a space or a horizontal tab only (a carriage return is not blank).
bool is_blank_leter(char c);
// The text without leading and trailing blanks in the sense of is_blank_leter.
std::string trim_string(const std::string& text);
// Splits a line at its first "=" into the trimmed key and value. False for a line without "="
// (key and value untouched), with an empty key, a key beginning with "#" or an empty value.
bool is_config_line_valid(const std::string& line, std::string& key, std::string& value);

// Reads a value the way atoi does (leading white space, optional sign, decimal digits up to the
// first other character; no digits give 0), but reports a number outside the int range: false.
bool parse_config_int(const std::string& text, int& number);

// Outcome of reading one line.
enum class ConfigLineRead { kLine, kTooLong, kEnd };
// Reads one line (the line break consumed, not kept; a last line without one counts). A line of
// more than CONFIG_LINE_MAX_LEN characters is consumed whole and reported as kTooLong.
ConfigLineRead read_config_line(std::istream& in, std::string& line);

// The files tried in order: "$TAZQ_NEMBRIX_ENV_CONFIG_FOLDER/<name>" when that variable is set and
// not empty, then "config/<name>", then "<name>".
std::vector<std::string> config_file_candidates();

// Applies every valid line of `in` with set_int_property_value: negative values, over-long lines
// and out-of-range numbers are skipped; keys that name no property are skipped silently.
void apply_config_stream(std::istream& in);
// Reads the first candidate file that opens; nothing happens when none does.
void load_config_file();

}  // namespace gateway
}  // namespace wyq
}  // namespace tazq
}  // namespace com

#endif  // WYQ_GATEWAY_CONFIG_FILE_H
