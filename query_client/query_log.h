// Internal face of the query library's log: lines at debug, warning and error severity, written
// to the targets switched on (wyq_query_client.h). Any thread; lines are written whole.
#pragma once

#include "wyq_query_client.h"

namespace com::tazq::wyq::query {

void query_warning(const char* format, ...) WYQ_QUERY_PRINTF_FORMAT(1, 2);
void query_error(const char* format, ...) WYQ_QUERY_PRINTF_FORMAT(1, 2);

}  // namespace com::tazq::wyq::query
