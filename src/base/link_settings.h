// How the session and its connections read their wait settings: whole seconds from the
// property table, where 0 keeps its own meaning (no wait at all) and a negative value counts as
// 0 (it would otherwise turn into a huge unsigned wait). Any thread.
#pragma once

#include "base_define.h"

namespace com::tazq::wyq::gateway {

// The property's value; `fallback` only while the table does not hold it (before init_env).
inline int link_property(const char* name, int fallback) {
  const int value = get_int_property_value(name);
  return value == UNKNOWN_PROPERTY_NAME ? fallback : value;
}

// A wait setting in whole seconds: 0 stays 0, a negative value counts as 0.
inline unsigned int link_wait_seconds(const char* name, int fallback) {
  const int value = link_property(name, fallback);
  return value > 0 ? static_cast<unsigned int>(value) : 0U;
}

}  // namespace com::tazq::wyq::gateway
