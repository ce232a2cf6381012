# ecg_add_ui_package(<target> <source folder> <folder below bin/>)
#
# Mirrors a folder of UI files into the build tree's program folder (bin/)
# whenever one of its files changes; files removed from the source folder
# disappear from the copy too.
function(ecg_add_ui_package target source destination)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${source}/*)
  set(copy ${CMAKE_BINARY_DIR}/bin/${destination})
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${copy}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${source} ${copy}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files}
    COMMENT "Copying ${destination} into the program folder"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${stamp})
endfunction()
