# The front-end: TypeScript bundled by esbuild (pinned in frontend/package-lock.json, installed by
# scripts/install-deps.sh) into a staged folder, whose files are compressed with Brotli and compiled
# into the window library.
if(NOT VESSA_BUILD_WINDOW)
  return()
endif()
find_program(VESSA_NODE node REQUIRED)
set(VESSA_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
if(NOT EXISTS ${VESSA_FRONTEND_DIR}/node_modules/esbuild)
  message(FATAL_ERROR "frontend/node_modules is missing: run scripts/install-deps.sh (npm ci --ignore-scripts in frontend/)")
endif()
add_executable(vessa-embed-assets tools/embed_assets.cpp)
target_link_libraries(vessa-embed-assets PRIVATE PkgConfig::DEPS)
file(GLOB_RECURSE VESSA_FRONTEND_INPUTS CONFIGURE_DEPENDS
  ${VESSA_FRONTEND_DIR}/app/* ${VESSA_FRONTEND_DIR}/src/*.ts ${VESSA_FRONTEND_DIR}/build.mjs ${VESSA_FRONTEND_DIR}/package-lock.json)
# The command types the front-end's calls are checked against, written from the command registrations,
# and the types of the records the answers carry, from the records' field tables (git ignores the
# folder). They come first, so tsc, here or in the tests, sees the program's commands and records.
set(VESSA_COMMAND_TYPES ${VESSA_FRONTEND_DIR}/src/generated/commands.ts)
set(VESSA_RECORD_TYPES ${VESSA_FRONTEND_DIR}/src/generated/records.ts)
list(FILTER VESSA_FRONTEND_INPUTS EXCLUDE REGEX "/src/generated/")
add_executable(vessa-command-types tools/vessa_command_types.cpp)
target_link_libraries(vessa-command-types PRIVATE vessa)
add_custom_command(
  OUTPUT ${VESSA_COMMAND_TYPES} ${VESSA_RECORD_TYPES}
  COMMAND vessa-command-types ${VESSA_COMMAND_TYPES} ${VESSA_RECORD_TYPES}
  DEPENDS vessa-command-types
  COMMENT "Writing the front-end's command and record types"
  VERBATIM)
set(VESSA_FRONTEND_STAGE ${CMAKE_BINARY_DIR}/frontend-app)
set(VESSA_FRONTEND_STAMP ${CMAKE_BINARY_DIR}/generated/frontend.stamp)
add_custom_command(
  OUTPUT ${VESSA_FRONTEND_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VESSA_FRONTEND_STAGE}
  COMMAND ${VESSA_NODE} ${VESSA_FRONTEND_DIR}/build.mjs --out ${VESSA_FRONTEND_STAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -E touch ${VESSA_FRONTEND_STAMP}
  DEPENDS ${VESSA_FRONTEND_INPUTS} ${VESSA_COMMAND_TYPES} ${VESSA_RECORD_TYPES}
  WORKING_DIRECTORY ${VESSA_FRONTEND_DIR}
  COMMENT "Bundling the front-end"
  VERBATIM)
set(VESSA_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
# The staged file list is fixed: the static files of app/ plus the bundle.
file(GLOB_RECURSE VESSA_FRONTEND_STATIC RELATIVE ${VESSA_FRONTEND_DIR}/app CONFIGURE_DEPENDS ${VESSA_FRONTEND_DIR}/app/*)
set(VESSA_FRONTEND_FILES ${VESSA_FRONTEND_STAGE}/assets/app.js)
foreach(file IN LISTS VESSA_FRONTEND_STATIC)
  list(APPEND VESSA_FRONTEND_FILES ${VESSA_FRONTEND_STAGE}/${file})
endforeach()
add_custom_command(
  OUTPUT ${VESSA_EMBEDDED_ASSETS_CPP}
  COMMAND vessa-embed-assets ${VESSA_EMBEDDED_ASSETS_CPP} ${VESSA_FRONTEND_STAGE} ${VESSA_FRONTEND_FILES}
  DEPENDS vessa-embed-assets ${VESSA_FRONTEND_STAMP}
  COMMENT "Embedding the front-end"
  VERBATIM)
target_sources(vessa_window PRIVATE ${VESSA_EMBEDDED_ASSETS_CPP})

# Calls with a misspelt command name or argument key, or a value of the wrong type, must fail tsc, and so
# must a misread record field: each such line in the fixtures is marked as an expected error, so tsc
# fails if one goes through.
if(VESSA_BUILD_TESTS)
  enable_testing()
  add_test(NAME frontend_command_types_check
    COMMAND ${VESSA_NODE} ${VESSA_FRONTEND_DIR}/node_modules/typescript/bin/tsc --noEmit -p ${CMAKE_SOURCE_DIR}/tests/frontend)
  set_tests_properties(frontend_command_types_check PROPERTIES LABELS unit)
endif()
