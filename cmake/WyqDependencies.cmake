# Third-party packages, all from Debian.

find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ACE REQUIRED IMPORTED_TARGET ACE)
pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)

# ACE_SSL.pc names a missing include folder, which an IMPORTED_TARGET rejects.
find_library(ACE_SSL_LIB ACE_SSL REQUIRED)
add_library(wyq_ace_ssl INTERFACE)
target_link_libraries(wyq_ace_ssl INTERFACE ${ACE_SSL_LIB} PkgConfig::ACE OpenSSL::SSL OpenSSL::Crypto)

find_path(RWQ_INCLUDE_DIR readerwriterqueue/readerwriterqueue.h REQUIRED)

# Debian's interpreter owns the Python packages (protobuf, lz4, pytest) the tests use.
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter for tests and tools")
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module Development.Embed)
# The module glue of the Python binding.
find_package(SWIG 4.0 REQUIRED COMPONENTS python)

if(WYQ_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(WYQ_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
