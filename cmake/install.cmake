# What `cmake --install` (and so the Debian packages) carries: the program and
# the caller's watcher for the device, the maker's tools, and the manual
# pages of the programs this build makes.
include(GNUInstallDirs)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(_t corvane-watch corvane-publish corvane-service-tool)
  if(TARGET ${_t})
    install(TARGETS ${_t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(CORVANE_BUILD_MANPAGES)
  foreach(_p ${CORVANE_MAN_PAGES})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" _section ${_p})
    install(FILES ${CORVANE_MAN_DIR}/${_p} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
  endforeach()
endif()
