# Build step run on the generated module glue: disown_Notify takes a reference to the Python
# object of a director, which must happen under the interpreter lock, but the generator
# releases the lock around it. Removes that release from _wrap_disown_Notify only; fails the
# build when the generated code no longer has the expected form.
# Usage: cmake -DWRAP_FILE=<wrap.cxx> -P keep_lock_in_disown.cmake

file(READ "${WRAP_FILE}" text)
string(FIND "${text}" "SWIGINTERN PyObject *_wrap_disown_Notify(" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "keep_lock_in_disown: _wrap_disown_Notify not found in ${WRAP_FILE}")
endif()
string(SUBSTRING "${text}" 0 ${begin} head)
string(SUBSTRING "${text}" ${begin} -1 rest)
string(FIND "${rest}" "\nfail:" end)
string(SUBSTRING "${rest}" 0 ${end} body)
string(SUBSTRING "${rest}" ${end} -1 tail)

set(pattern "SWIG_PYTHON_THREAD_BEGIN_ALLOW;[ \t\r\n]*\\{[ \t\r\n]*Swig::Director \\*director = SWIG_DIRECTOR_CAST\\(arg1\\);[ \t\r\n]*if \\(director\\) director->swig_disown\\(\\);[ \t\r\n]*\\}[ \t\r\n]*SWIG_PYTHON_THREAD_END_ALLOW;")
string(REGEX MATCH "${pattern}" found "${body}")
if(NOT found)
  message(FATAL_ERROR "keep_lock_in_disown: the lock release around swig_disown was not found")
endif()
string(REGEX REPLACE "${pattern}"
       "{ Swig::Director *director = SWIG_DIRECTOR_CAST(arg1); if (director) director->swig_disown(); }"
       body "${body}")
file(WRITE "${WRAP_FILE}" "${head}${body}${tail}")
