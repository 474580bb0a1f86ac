# Finds the libraries the build uses: nlohmann/json (header-only, shared by both
# builds) and GoogleTest (Debian's prebuilt library natively, built from Debian's
# sources for the cross build).

# nlohmann/json. The cross build must not see the host's /usr/include, so only
# the nlohmann folder is copied into the build tree and put on the include path.
find_path(GAMEDETECT_NLOHMANN_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH)
if(NOT GAMEDETECT_NLOHMANN_INCLUDE)
  message(FATAL_ERROR "nlohmann/json (nlohmann/json.hpp) not found: on Debian or Ubuntu, "
                      "sudo apt-get install nlohmann-json3-dev")
endif()
set(GAMEDETECT_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${GAMEDETECT_NLOHMANN_INCLUDE}/nlohmann DESTINATION ${GAMEDETECT_THIRD_PARTY_INCLUDE})
add_library(gamedetect_json INTERFACE)
target_include_directories(gamedetect_json SYSTEM INTERFACE ${GAMEDETECT_THIRD_PARTY_INCLUDE})
target_compile_definitions(gamedetect_json INTERFACE JSON_NO_IO JSON_USE_IMPLICIT_CONVERSIONS=0)

# GoogleTest, for the tests only: a host's build (GAMEDETECT_TESTS=OFF) needs none.
if(NOT GAMEDETECT_TESTS OR GAMEDETECT_FUZZ)
  return()
endif()
set(GAMEDETECT_GTEST_FROM_SOURCE ${CMAKE_CROSSCOMPILING})
if(NOT GAMEDETECT_GTEST_FROM_SOURCE)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(GAMEDETECT_GTEST_FROM_SOURCE ON)
  endif()
endif()
if(GAMEDETECT_GTEST_FROM_SOURCE)
  find_path(GAMEDETECT_GOOGLETEST_SOURCE googletest/CMakeLists.txt
            PATH_SUFFIXES src/googletest NO_CMAKE_FIND_ROOT_PATH)
  if(NOT GAMEDETECT_GOOGLETEST_SOURCE)
    message(FATAL_ERROR "GoogleTest's sources not found (the tests build them for Windows): on "
                        "Debian or Ubuntu, sudo apt-get install googletest; or configure with "
                        "-DGAMEDETECT_TESTS=OFF (the host-* presets) to build without the tests")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GAMEDETECT_GOOGLETEST_SOURCE}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_library(gamedetect_gtest_main INTERFACE)
  target_link_libraries(gamedetect_gtest_main INTERFACE gtest_main gtest)
else()
  add_library(gamedetect_gtest_main INTERFACE)
  target_link_libraries(gamedetect_gtest_main INTERFACE GTest::gtest_main GTest::gtest)
endif()
