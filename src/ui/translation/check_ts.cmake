# Checks that every translation file is complete and in step with the code:
# lupdate run over the sources must leave it unchanged (no missing entry, no
# changed source text, nothing obsolete), and no entry may be unfinished.
# Usage: cmake -DLUPDATE=... -DSOURCES=... -DTS_FILES=a.ts;b.ts -DWORK=dir -P check_ts.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failed FALSE)
foreach(ts IN LISTS TS_FILES)
  get_filename_component(name ${ts} NAME)
  file(COPY ${ts} DESTINATION ${WORK})
  execute_process(COMMAND ${LUPDATE} -silent -locations none -no-obsolete ${SOURCES}
                          -ts ${WORK}/${name}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "${name}: lupdate failed (${rc}): ${out}")
    set(failed TRUE)
    continue()
  endif()
  file(READ ${ts} before)
  file(READ ${WORK}/${name} after)
  if(NOT before STREQUAL after)
    message(SEND_ERROR "${name} is not in step with the code; run the update_translations "
                       "target and translate what it marks unfinished")
    set(failed TRUE)
  endif()
  string(REGEX MATCHALL "<message id=\"[^\"]*\"" ids "${after}")
  list(LENGTH ids count)
  if(count EQUAL 0)
    message(SEND_ERROR "${name}: no message")
    set(failed TRUE)
  endif()
  foreach(bad IN ITEMS "type=\"unfinished\"" "type=\"vanished\"" "type=\"obsolete\""
                       "<translation></translation>" "<translation/>")
    string(FIND "${after}" "${bad}" at)
    if(NOT at EQUAL -1)
      message(SEND_ERROR "${name}: an entry is ${bad}")
      set(failed TRUE)
    endif()
  endforeach()
  message(STATUS "${name}: ${count} messages")
endforeach()
if(failed)
  message(FATAL_ERROR "translation files incomplete")
endif()
