cmake_policy(VERSION 3.25)
# Gathers what the installer ships into STAGE: the programs (PROGRAMS,
# separated by '|') and every DLL they import that comes with the toolchain rather
# than with Windows (none while the programs link statically, but a change
# of link options must not produce an installer that fails to start).
# Each file is signed with SIGN_SCRIPT when given. Writes LIST: the
# uninstaller's Delete line of every staged file.
#   cmake -DSTAGE=... -DLIST=... -DPROGRAMS=... -DOBJDUMP=... -DDLL_DIRS=...
#         [-DSIGN_SCRIPT=...] -P stage.cmake
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")

string(REPLACE "|" ";" queue "${PROGRAMS}")
set(staged)
while(queue)
  list(POP_FRONT queue f)
  get_filename_component(name "${f}" NAME)
  string(TOLOWER "${name}" lname)
  if(lname IN_LIST staged)
    continue()
  endif()
  list(APPEND staged "${lname}")
  file(COPY "${f}" DESTINATION "${STAGE}")
  execute_process(COMMAND "${OBJDUMP}" -p "${f}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${f} failed")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  foreach(line IN LISTS imports)
    string(REGEX REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    foreach(dir IN LISTS DLL_DIRS)
      if(EXISTS "${dir}/${dll}")
        list(APPEND queue "${dir}/${dll}")
        break()
      endif()
    endforeach()
  endforeach()
endwhile()

set(lines "")
file(GLOB files RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT files)
foreach(name IN LISTS files)
  if(SIGN_SCRIPT)
    execute_process(COMMAND bash "${SIGN_SCRIPT}" "${STAGE}/${name}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "signing ${name} failed")
    endif()
  endif()
  string(APPEND lines "Delete \"$INSTDIR\\${name}\"\n")
endforeach()
file(WRITE "${LIST}" "${lines}")
