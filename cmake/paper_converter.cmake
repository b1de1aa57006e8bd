# The PDF converter finds pictures and renders their crops through poppler-glib and cairo.
pkg_check_modules(POPPLER_GLIB REQUIRED IMPORTED_TARGET poppler-glib)
target_link_libraries(vessa_paper PUBLIC PkgConfig::POPPLER_GLIB)

# The worker program a paper job starts (beside the desktop program, which finds it there). It links
# the paper layer alone, and only the shared libraries its code calls, so it starts in a fraction of
# the desktop program's time.
add_executable(vessa-paper-worker tools/paper_worker.cpp)
target_link_libraries(vessa-paper-worker PRIVATE vessa_paper)
target_link_options(vessa-paper-worker PRIVATE LINKER:--as-needed)
