# qor_install_unit(SOURCE STAGING UNIT_DIR): installs the unit SOURCE into UNIT_DIR (relative to
# the install prefix, or absolute) with /usr/libexec/ replaced by the install prefix's libexec
# folder, by way of a copy in STAGING. Run by the install script, where CMAKE_INSTALL_PREFIX is the
# prefix of this install and file(INSTALL) honours DESTDIR.
function(qor_install_unit source staging unit_dir)
  file(READ "${source}" unit)
  string(REPLACE "/usr/libexec/" "${CMAKE_INSTALL_PREFIX}/libexec/" unit "${unit}")
  get_filename_component(name "${source}" NAME)
  file(WRITE "${staging}/${name}" "${unit}")
  if(IS_ABSOLUTE "${unit_dir}")
    set(destination "${unit_dir}")
  else()
    set(destination "${CMAKE_INSTALL_PREFIX}/${unit_dir}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${staging}/${name}")
endfunction()
