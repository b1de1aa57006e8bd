# The PDF converter finds pictures and renders their crops through poppler-glib and cairo.
pkg_check_modules(POPPLER_GLIB REQUIRED IMPORTED_TARGET poppler-glib)
target_link_libraries(vessa_paper PUBLIC PkgConfig::POPPLER_GLIB)
# Text recognition loads Tesseract only when a page needs it: its file name, by the major version
# whose interface the build saw.
string(REGEX MATCH "^[0-9]+" VESSA_TESSERACT_MAJOR "${DEPS_tesseract_VERSION}")
if(NOT VESSA_TESSERACT_MAJOR)
  message(FATAL_ERROR "tesseract's version is unknown (pkg-config gave '${DEPS_tesseract_VERSION}')")
endif()
target_compile_definitions(vessa_paper PUBLIC VESSA_TESSERACT_LIBRARY="libtesseract.so.${VESSA_TESSERACT_MAJOR}")

# The worker program a paper job starts (beside the desktop program, which finds it there). It links
# the paper layer alone, and only the shared libraries its code calls, so it starts in a fraction of
# the desktop program's time.
add_executable(vessa-paper-worker tools/paper_worker.cpp)
target_link_libraries(vessa-paper-worker PRIVATE vessa_paper)
target_link_options(vessa-paper-worker PRIVATE LINKER:--as-needed)
