// The log line of a failed allocation, shared by every unit that allocates without throwing.
// Called from any thread; it allocates nothing itself before the log line.
#include "base/out_of_memory.h"

#include "log_define.h"

namespace com::tazq::wyq::gateway {

std::string_view out_of_memory_unit(std::string_view file) {
  constexpr std::string_view kRoot = "src/";
  const std::size_t root = file.rfind(kRoot);
  if (root != std::string_view::npos && (root == 0 || file[root - 1] == '/')) {
    file.remove_prefix(root + kRoot.size());
  } else if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  const std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && file.find('/', dot) == std::string_view::npos) {
    file.remove_suffix(file.size() - dot);
  }
  return file;
}

void log_out_of_memory(const char* file, int line) {
  const std::string_view unit = out_of_memory_unit(file == nullptr ? "" : file);
  error_print("out of memory! %.*s[%d]", static_cast<int>(unit.size()), unit.data(), line);
}

}  // namespace com::tazq::wyq::gateway
