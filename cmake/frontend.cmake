# The front-end's files are compressed with Brotli and compiled into the window library.
add_executable(vessa-embed-assets tools/embed_assets.cpp)
target_link_libraries(vessa-embed-assets PRIVATE PkgConfig::DEPS)
file(GLOB_RECURSE VESSA_FRONTEND_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/frontend/app/*)
set(VESSA_EMBEDDED_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${VESSA_EMBEDDED_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND vessa-embed-assets ${VESSA_EMBEDDED_ASSETS_CPP} ${CMAKE_SOURCE_DIR}/frontend/app ${VESSA_FRONTEND_FILES}
  DEPENDS vessa-embed-assets ${VESSA_FRONTEND_FILES}
  COMMENT "Embedding the front-end"
  VERBATIM)
target_sources(vessa_gui PRIVATE ${VESSA_EMBEDDED_ASSETS_CPP})
