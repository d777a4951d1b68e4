# Writes a program's manual page from its own --help and --version output, so
# the page never says other than the program: cmake -DPROG=<executable>
# -DNAME=<name> -DSUMMARY=<one line> -DOUT=<page>.1.gz -P manpage.cmake
foreach(v PROG NAME SUMMARY OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "manpage.cmake needs -D${v}=")
  endif()
endforeach()

# Both answers are on standard output with status 0; anything else is a
# broken help, not a page to ship.
foreach(flag help version)
  execute_process(COMMAND ${PROG} --${flag} OUTPUT_VARIABLE ${flag} ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR "${${flag}}" STREQUAL "")
    message(FATAL_ERROR "${NAME} --${flag}: status ${rc}, no text on standard output ${err}")
  endif()
endforeach()
string(STRIP "${version}" version)
# The usage names the program as it was started: here, by its build path.
string(REPLACE "${PROG}" "${NAME}" help "${help}")

# Roff: a backslash is \e, a dash on a command line a minus, and a line must
# not start with a control character.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX REPLACE "\n$" "" help "${help}")
string(TOUPPER "${NAME}" title)
string(REPLACE "-" "\\-" name_roff "${NAME}")
file(WRITE "${OUT}.tmp"
".TH ${title} 1 \"\" \"${version}\" \"User Commands\"
.SH NAME
${name_roff} \\- ${SUMMARY}
.SH DESCRIPTION
.nf
${help}
.fi
")
# -n: no name or time stamp in the archive, so the page is the same every build.
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9n -c "${OUT}.tmp" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
file(REMOVE "${OUT}.tmp")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${OUT}: status ${rc}")
endif()
