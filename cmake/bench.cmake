# Every bench/*.cpp is one benchmark program (bench_<name>), built with the rest but never run by the tests.
file(GLOB VESSA_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(source IN LISTS VESSA_BENCH_SOURCES)
  get_filename_component(name ${source} NAME_WE)
  add_executable(bench_${name} ${source})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE vessa)
  target_compile_definitions(bench_${name} PRIVATE VESSA_DEPS_DIR="${VESSA_DEPS_DIR}" VESSA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endforeach()
