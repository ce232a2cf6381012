# ecg_add_fuzzer(<name> SOURCES ... [LIBS ...] [SEEDS <folder>])
#
# A libFuzzer target built into fuzz/<name>; its seed corpus is copied to
# fuzz-seeds/<name>/. scripts/test runs every target for a bounded time.
if(NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()

function(ecg_add_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  if(F_SEEDS)
    file(COPY ${F_SEEDS}/ DESTINATION ${CMAKE_BINARY_DIR}/fuzz-seeds/${name})
  endif()
endfunction()
