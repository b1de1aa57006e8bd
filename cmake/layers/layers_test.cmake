# The layer rule's own test: a copy of tests/fixtures/layers builds as it is, a wrong-way include
# fails its build, the check reads every form of include line, and a layer table cannot name a
# layer above the one using it.
#   cmake -DFIXTURE=<dir> -DWORK=<scratch dir> -DGENERATOR=<generator> -DCXX=<compiler> -P layers_test.cmake
cmake_minimum_required(VERSION 3.25)
set(module ${CMAKE_CURRENT_LIST_DIR}/VessaLayers.cmake)
set(check ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${FIXTURE}/ DESTINATION ${WORK}/tree)
set(tree ${WORK}/tree)
set(build ${WORK}/build)
set(failures 0)

# CMake wraps and spaces out error messages: compared with all white space made one blank.
function(flat text out)
  string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

function(configure build_dir out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build_dir} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DVESSA_LAYERS_MODULE=${module} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

function(build_tree out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${build}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

# As it is, the fixture's includes all go downwards.
configure(${build} rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the fixture does not configure:\n${text}")
endif()
build_tree(rc text)
if(NOT rc EQUAL 0)
  fail("the fixture's own includes were refused:\n${text}")
endif()

# A store file including a note-export header stops the build, naming the file and the header.
set(records ${tree}/src/viewpoint_store/records.cpp)
file(READ ${records} records_text)
file(APPEND ${records} "#include \"desktop_shell/note_export/packet.hpp\"\n")
build_tree(rc text)
if(rc EQUAL 0)
  fail("the build accepted a store file including a note-export header")
else()
  flat("${text}" flat_text)
  if(NOT flat_text MATCHES "wrong-way include in layer fx_store .* viewpoint_store/records.cpp: includes \"desktop_shell/note_export/packet.hpp\" of layer fx_shell")
    fail("the build failed without naming the wrong-way include:\n${text}")
  endif()
endif()
file(WRITE ${records} "${records_text}")
build_tree(rc text)
if(NOT rc EQUAL 0)
  fail("the build still fails once the wrong-way include is gone:\n${text}")
endif()

include(${build}/layers/table.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/layer_owner.cmake)
# Each added line, in the file given, against the check alone: refused (the layer it reaches) or accepted.
set(cases
  "viewpoint_store/records.cpp|#include <desktop_shell/note_export/packet.hpp>|fx_shell"
  "viewpoint_store/records.cpp|#include \"../desktop_shell/note_export/packet.hpp\"|fx_shell"
  "viewpoint_store/records.cpp|#if __has_include(\"desktop_shell/note_export/packet.hpp\")|fx_shell"
  "viewpoint_store/records.cpp|  #  include \"desktop_shell/export.cpp\"|fx_shell"
  "viewpoint_store/records.hpp|#include \"desktop_shell/note_export/packet.hpp\"|fx_shell"
  "desktop_shell/base/paths.cpp|#include \"viewpoint_store/records.hpp\"|fx_store"
  "core/text.cpp|#include \"desktop_shell/base/paths.hpp\"|fx_base"
  "desktop_shell/base/paths.cpp|#include \"core/text.hpp\"|"
  "desktop_shell/note_export/packet.hpp|#include \"desktop_shell/base/paths.hpp\"|"
  "desktop_shell/export.cpp|#include \"note_export/packet.hpp\"|"
  "viewpoint_store/records.cpp|#include \"records.hpp\"|"
  "viewpoint_store/records.cpp|#include <vector>|"
  "viewpoint_store/records.cpp|// #include \"desktop_shell/note_export/packet.hpp\"|")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 file)
  list(GET parts 1 line)
  list(LENGTH parts count)
  set(reached "")
  if(count GREATER 2)
    list(GET parts 2 reached)
  endif()
  vessa_layer_owner("${file}" layer)
  set(path ${tree}/src/${file})
  file(READ ${path} before)
  file(APPEND ${path} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DVESSA_LAYER_TABLE=${build}/layers/table.cmake -DVESSA_LAYER=${layer}
    -DVESSA_LAYER_SOURCES=${tree}/src -P ${check}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  file(WRITE ${path} "${before}")
  if(reached STREQUAL "" AND NOT rc EQUAL 0)
    fail("${file}: '${line}' was refused:\n${text}")
  elseif(NOT reached STREQUAL "" AND rc EQUAL 0)
    fail("${file}: '${line}' was accepted")
  elseif(NOT reached STREQUAL "" AND NOT text MATCHES " of layer ${reached}")
    fail("${file}: '${line}' was refused without naming layer ${reached}:\n${text}")
  endif()
endforeach()

# A layer may only use layers declared before it: no table can hold a cycle.
configure(${WORK}/build-later rc text -DFIXTURE_USES_LATER=ON)
if(rc EQUAL 0)
  fail("a layer using one declared after it was accepted")
else()
  flat("${text}" flat_text)
  if(NOT flat_text MATCHES "fx_early uses fx_store, which is not a layer declared before it")
    fail("a layer using a later one was refused without saying so:\n${text}")
  endif()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} layer check failure(s)")
endif()
file(REMOVE_RECURSE ${WORK})
