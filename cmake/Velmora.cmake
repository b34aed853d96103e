# Shared build settings for every target of the project.

set(VELMORA_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan+UBSan) or thread")

add_library(velmora_options INTERFACE)
target_compile_options(velmora_options INTERFACE -Wall -Wextra -Werror -Wno-unused-parameter)
target_include_directories(velmora_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(velmora_options INTERFACE
  VELMORA_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  VELMORA_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  VELMORA_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(velmora_options INTERFACE -Wthread-safety)
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports impossible memcpy overlaps inside std::string at -O3.
  target_compile_options(velmora_options INTERFACE -Wno-restrict)
endif()

if(VELMORA_BUILD_FUZZ)
  # Coverage feedback from the libraries too, not only from the fuzz targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(VELMORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VELMORA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# velmora_add_library(name SOURCES... DEPS...)
function(velmora_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC velmora_options ${ARG_DEPS})
endfunction()

# velmora_add_test(path/Name_test.cpp [NAME target] [SOURCES more.cpp...] DEPS...):
# the target is named after the file unless NAME gives its name; every test
# links the shared helpers of tests/support.
function(velmora_add_test file)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  get_filename_component(target ${file} NAME_WE)
  if(ARG_NAME)
    set(target ${ARG_NAME})
  endif()
  add_executable(${target} ${file} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE velmora_options ${ARG_DEPS} velmora_test_support GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  add_test(NAME ${target} COMMAND ${target})
  set_tests_properties(${target} PROPERTIES TIMEOUT 600)
endfunction()
