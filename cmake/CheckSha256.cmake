# Fails unless the SHA-256 of FILE equals EXPECTED (lower-case hex).
# Usage: cmake -DFILE=<path> -DEXPECTED=<hex> -P CheckSha256.cmake
if(NOT DEFINED FILE OR NOT DEFINED EXPECTED)
  message(FATAL_ERROR "CheckSha256.cmake needs -DFILE=<path> -DEXPECTED=<sha256>")
endif()
if(NOT EXISTS "${FILE}")
  message(FATAL_ERROR "${FILE} does not exist")
endif()
file(SHA256 "${FILE}" actual)
string(TOLOWER "${EXPECTED}" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "${FILE}: SHA-256 is ${actual}, expected ${expected}")
endif()
