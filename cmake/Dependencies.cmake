# Every dependency comes from Debian's packages; nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Snappy CONFIG REQUIRED)
find_package(RapidJSON CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(SIMPLEINI REQUIRED IMPORTED_TARGET simpleini)

if(NOT TARGET RapidJSON::RapidJSON)
  add_library(RapidJSON::RapidJSON INTERFACE IMPORTED)
  set_target_properties(RapidJSON::RapidJSON PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${RapidJSON_INCLUDE_DIRS}${RAPIDJSON_INCLUDE_DIRS}")
endif()

if(TARVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
