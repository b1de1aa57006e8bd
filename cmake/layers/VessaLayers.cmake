# The layers of src/: one static library per folder, each linked only to the layers below it, and an
# include check that fails the build when a file reaches a layer its own may not use.
#
#   vessa_layer(<target> [DIRS <folder>...] [FILES <file>...] [USES <lower target>...] [BUILD <bool>])
#     DIRS and FILES are relative to VESSA_LAYER_SOURCE_DIR (a file belongs to the layer that names
#     it, else to the one with the longest folder holding it). USES names layers declared before, so
#     the table cannot form a cycle; a layer may include its own files and those of every layer it
#     uses, directly or through another. BUILD OFF keeps the layer in the table (its folder stays
#     its own) without a library.
#   vessa_layers_define()
#     makes the libraries and their checks, and writes the table for the check script.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/layer_owner.cmake)
set(VESSA_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

function(vessa_layer target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BUILD" "DIRS;FILES;USES")
  get_property(known GLOBAL PROPERTY VESSA_LAYERS)
  if(target IN_LIST known)
    message(FATAL_ERROR "vessa_layer: ${target} declared twice")
  endif()
  set(allowed ${target})
  foreach(lower IN LISTS arg_USES)
    if(NOT lower IN_LIST known)
      message(FATAL_ERROR "vessa_layer: ${target} uses ${lower}, which is not a layer declared before it")
    endif()
    get_property(lower_allowed GLOBAL PROPERTY VESSA_LAYER_${lower}_ALLOWED)
    list(APPEND allowed ${lower_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  if(NOT DEFINED arg_BUILD)
    set(arg_BUILD ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY VESSA_LAYERS ${target})
  set_property(GLOBAL PROPERTY VESSA_LAYER_${target}_DIRS ${arg_DIRS})
  set_property(GLOBAL PROPERTY VESSA_LAYER_${target}_FILES ${arg_FILES})
  set_property(GLOBAL PROPERTY VESSA_LAYER_${target}_USES ${arg_USES})
  set_property(GLOBAL PROPERTY VESSA_LAYER_${target}_ALLOWED ${allowed})
  set_property(GLOBAL PROPERTY VESSA_LAYER_${target}_BUILD ${arg_BUILD})
endfunction()

# Sets VESSA_LAYER_TARGETS in the caller: the libraries made.
macro(vessa_layers_define)
  _vessa_layers_define()
  get_property(VESSA_LAYER_TARGETS GLOBAL PROPERTY VESSA_LAYER_TARGETS)
endmacro()

function(_vessa_layers_define)
  set(root ${VESSA_LAYER_SOURCE_DIR})
  get_property(VESSA_LAYERS GLOBAL PROPERTY VESSA_LAYERS)
  set(table "set(VESSA_LAYERS ${VESSA_LAYERS})\n")
  foreach(layer IN LISTS VESSA_LAYERS)
    foreach(part IN ITEMS DIRS FILES USES ALLOWED BUILD)
      get_property(VESSA_LAYER_${layer}_${part} GLOBAL PROPERTY VESSA_LAYER_${layer}_${part})
      string(APPEND table "set(VESSA_LAYER_${layer}_${part} ${VESSA_LAYER_${layer}_${part}})\n")
    endforeach()
  endforeach()
  set(table_file ${CMAKE_BINARY_DIR}/layers/table.cmake)
  file(CONFIGURE OUTPUT ${table_file} CONTENT "${table}")

  file(GLOB_RECURSE all_files RELATIVE ${root} CONFIGURE_DEPENDS
    ${root}/*.cpp ${root}/*.hpp ${root}/*.inl ${root}/*.h)
  foreach(rel IN LISTS all_files)
    vessa_layer_owner("${rel}" owner)
    if(owner STREQUAL "")
      message(FATAL_ERROR "${root}/${rel} is in no layer: add its folder to a vessa_layer()")
    endif()
    list(APPEND files_${owner} ${rel})
  endforeach()

  set(made "")
  foreach(layer IN LISTS VESSA_LAYERS)
    if(NOT VESSA_LAYER_${layer}_BUILD)
      continue()
    endif()
    set(sources "")
    set(inputs "")
    foreach(rel IN LISTS files_${layer})
      list(APPEND inputs ${root}/${rel})
      # A program's entry (main.cpp) is checked with its layer but built into the program.
      if(rel MATCHES "\\.cpp$" AND NOT rel MATCHES "(^|/)main\\.cpp$")
        list(APPEND sources ${root}/${rel})
      endif()
    endforeach()
    add_library(${layer} STATIC ${sources})
    target_link_libraries(${layer} PUBLIC ${VESSA_LAYER_${layer}_USES})

    set(stamp ${CMAKE_BINARY_DIR}/layers/${layer}.checked)
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DVESSA_LAYER_TABLE=${table_file} -DVESSA_LAYER=${layer}
        -DVESSA_LAYER_SOURCES=${root} -DVESSA_LAYER_STAMP=${stamp} -P ${VESSA_LAYER_CHECK_SCRIPT}
      DEPENDS ${inputs} ${table_file} ${VESSA_LAYER_CHECK_SCRIPT} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/layer_owner.cmake
      COMMENT "Checking the includes of layer ${layer}"
      VERBATIM)
    add_custom_target(${layer}_includes DEPENDS ${stamp})
    add_dependencies(${layer} ${layer}_includes)
    list(APPEND made ${layer})
  endforeach()
  set_property(GLOBAL PROPERTY VESSA_LAYER_TARGETS ${made})
endfunction()
