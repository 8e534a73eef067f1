# Fails the build when the extension module leaves one of our own symbols
# undefined. A shared module may legitimately leave the interpreter's symbols
# to the loader, so the linker cannot catch a registration step that an area
# declares but never defines; this check does.
execute_process(COMMAND nm -u -C ${MODULE} OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*zv::[^\n]*" ours "${undefined}")
if(ours)
  string(REPLACE ";" "\n" ours "${ours}")
  file(REMOVE ${MODULE})
  message(FATAL_ERROR "_zorvane leaves these symbols undefined (a registration step not defined?):\n${ours}")
endif()
