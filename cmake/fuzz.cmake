# Fuzz targets: fuzz/<name>_fuzz.cpp, each one LLVMFuzzerTestOneInput over one reader of outside input.
# With -DVESSA_FUZZ=ON (clang only, a build folder of its own: scripts/fuzz.sh) they become libFuzzer
# programs fuzz_<name>, with the library built for coverage under ASan and UBSan. Otherwise, when tests
# are built, each is linked with a small replay driver and its saved corpus fuzz/corpus/<name> runs
# as a unit test, so the normal build needs no clang.
option(VESSA_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
file(GLOB VESSA_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)

if(VESSA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VESSA_FUZZ needs clang (CXX=clang++-16)")
  endif()
  set(vessa_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # Every layer built for coverage; PUBLIC, so the fuzz programs are compiled the same way.
  foreach(layer IN LISTS VESSA_LAYER_TARGETS)
    target_compile_options(${layer} PUBLIC -fsanitize=fuzzer-no-link ${vessa_fuzz_sanitizers} -fno-omit-frame-pointer)
    target_link_options(${layer} PUBLIC ${vessa_fuzz_sanitizers})
  endforeach()
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers std::expected only when the compiler claims C++20 concepts in full.
  foreach(layer IN LISTS VESSA_LAYER_TARGETS)
    target_compile_options(${layer} PUBLIC -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  endforeach()
endif()

foreach(source IN LISTS VESSA_FUZZ_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  if(VESSA_FUZZ)
    add_executable(fuzz_${name} ${source})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set(target fuzz_${name})
  elseif(NOT DEFINED VESSA_BUILD_TESTS OR VESSA_BUILD_TESTS)
    add_executable(fuzz_replay_${name} ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(target fuzz_replay_${name})
    enable_testing()
    add_test(NAME fuzz_corpus_${name} COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_corpus_${name} PROPERTIES LABELS unit TIMEOUT 300)
  else()
    continue()
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE vessa)
endforeach()
