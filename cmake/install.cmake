# What `cmake --install` puts beside the program: the manual page (built from
# its scdoc source), the desktop entry, the icon, the licence and the README.
include(GNUInstallDirs)

find_program(TIRVANOX_SCDOC scdoc)
if(TIRVANOX_SCDOC)
  set(TIRVANOX_MAN_PAGE ${PROJECT_BINARY_DIR}/tirvanox.1)
  add_custom_command(OUTPUT ${TIRVANOX_MAN_PAGE}
                     COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${TIRVANOX_SCDOC}
                             ${PROJECT_SOURCE_DIR}/docs/tirvanox.1.scd ${TIRVANOX_MAN_PAGE}
                     DEPENDS ${PROJECT_SOURCE_DIR}/docs/tirvanox.1.scd
                     COMMENT "Manual page tirvanox.1" VERBATIM)
  add_custom_target(tirvanox_man ALL DEPENDS ${TIRVANOX_MAN_PAGE})
  install(FILES ${TIRVANOX_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "scdoc not found: no manual page (scripts/setup.sh installs scdoc)")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/data/tirvanox.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/tirvanox.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
