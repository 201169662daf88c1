# Every dependency comes from Debian's packages; nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# libcurl is compiled against but not linked: the runtime loads it on first use.
find_package(CURL REQUIRED)
find_package(Snappy CONFIG REQUIRED)
find_package(RapidJSON CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)

# SimpleIni is used header-only (SI_NO_CONVERSION): its pkg-config link flags would
# pull in libsimpleini and ICU for nothing. Debian's header keeps the template
# bodies behind SI_IMPLEMENTATION, so every user instantiates its own.
find_path(SIMPLEINI_INCLUDE_DIR SimpleIni.h REQUIRED)
add_library(SimpleIni::SimpleIni INTERFACE IMPORTED)
set_target_properties(SimpleIni::SimpleIni PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${SIMPLEINI_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS SI_IMPLEMENTATION)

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
