# What `cmake --install` puts under the prefix: the two programs, the desktop entry, the
# AppStream metainfo, the icons in the hicolor theme, the manual pages made from the
# programs' own --help, the normaliser's grammar engine, which the application opens from
# lib/quillbay beside its bin folder, and the HTTP helper it starts from there. The programs read nothing else from disk beside
# themselves: the normaliser's grammars are compiled into them and the fonts come from
# Debian's packages.
include(GNUInstallDirs)

set(quillbay_release_date "${quillbay_stamp_date}")
if(quillbay_release_date STREQUAL "")
  string(TIMESTAMP quillbay_release_date "%Y-%m-%d" UTC)
endif()
set(quillbay_metainfo ${PROJECT_BINARY_DIR}/data/app.quillbay.Quillbay.metainfo.xml)
configure_file(${PROJECT_SOURCE_DIR}/data/app.quillbay.Quillbay.metainfo.xml.in ${quillbay_metainfo} @ONLY)

# The icons, drawn from the logo by the program's own view layer.
add_executable(icon-writer tools/icon-writer/main.cpp)
target_link_libraries(icon-writer PRIVATE quillbay)
set(quillbay_icons ${PROJECT_BINARY_DIR}/icons)
set(quillbay_icon_files ${quillbay_icons}/hicolor/scalable/apps/quillbay.svg
  ${quillbay_icons}/hicolor/symbolic/apps/quillbay-symbolic.svg)
foreach(size 16 22 24 32 48 64 128 256 512)
  list(APPEND quillbay_icon_files ${quillbay_icons}/hicolor/${size}x${size}/apps/quillbay.png)
endforeach()
add_custom_command(OUTPUT ${quillbay_icon_files}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:icon-writer> ${quillbay_icons}
  DEPENDS icon-writer
  COMMENT "Drawing the icons")

# The manual pages, from --help and --version (help2man runs the built programs).
find_program(QUILLBAY_HELP2MAN help2man)
set(quillbay_man ${PROJECT_BINARY_DIR}/man)
set(quillbay_man_pages "")
if(QUILLBAY_HELP2MAN)
  foreach(program quill quillbay)
    if(program STREQUAL "quill")
      set(target quill)
      set(summary "read and tend Quillbay's folder of notes")
    else()
      set(target quillbay-app)
      set(summary "record, transcribe and dictate on the desktop")
    endif()
    add_custom_command(OUTPUT ${quillbay_man}/${program}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${quillbay_man}
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY ${QUILLBAY_HELP2MAN} --no-info --no-discard-stderr
        --name=${summary} --section=1 --output=${quillbay_man}/${program}.1 $<TARGET_FILE:${target}>
      DEPENDS ${target}
      COMMENT "Writing the manual page ${program}.1" VERBATIM)
    list(APPEND quillbay_man_pages ${quillbay_man}/${program}.1)
  endforeach()
else()
  message(STATUS "help2man is missing: no manual pages (scripts/setup installs it)")
endif()
add_custom_target(installed-data ALL DEPENDS ${quillbay_icon_files} ${quillbay_man_pages})

install(TARGETS quill quillbay-app RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS textnorm-fst LIBRARY DESTINATION lib/quillbay)
install(TARGETS quillbay-http RUNTIME DESTINATION lib/quillbay)
install(FILES ${PROJECT_SOURCE_DIR}/data/quillbay.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${quillbay_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${quillbay_icons}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${quillbay_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
