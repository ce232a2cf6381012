# Headers are included by their folder: "common/path_helpers.h". The build
# tree holds one include root per source folder with only that folder in it,
# so a target sees the headers of its own folder and those of the libraries it
# links, and a library cannot reach a program's headers by accident.

# ecg_folder_headers(<folder>): called from <folder>'s own CMakeLists.txt; its
# targets and those of its subfolders (tests, fuzzers, benchmarks) see it.
function(ecg_folder_headers folder)
  string(REPLACE "/" "-" key "${folder}")
  set(root "${CMAKE_BINARY_DIR}/include/${key}")
  if(NOT IS_SYMLINK "${root}/${folder}")
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  include_directories("${root}")
  set(ECG_HEADERS_ROOT "${root}" PARENT_SCOPE)
endfunction()

# ecg_public_headers(<target>...): whatever links these libraries sees the
# folder of the last ecg_folder_headers() call.
function(ecg_public_headers)
  foreach(target ${ARGN})
    target_include_directories(${target} INTERFACE "${ECG_HEADERS_ROOT}")
  endforeach()
endfunction()
