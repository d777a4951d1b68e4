# Turns the Qt translation files into a C++ table for the views that do not
# use Qt: one row per language and message id, the text UTF-8 encoded.
# Usage: cmake "-DTS_FILES=a.ts;b.ts" -DOUT=texts_table.cpp -P gen_texts.cmake
# The language is the file name's last part (vantry_fr.ts: "fr").
set(rows "")
string(ASCII 1 sep)
foreach(ts IN LISTS TS_FILES)
  get_filename_component(name ${ts} NAME_WE)
  string(REGEX REPLACE "^.*_" "" lang "${name}")
  file(READ ${ts} content)
  # Semicolons would split CMake's lists: carried as a private character.
  string(REPLACE ";" "${sep}" content "${content}")
  string(REGEX MATCHALL "<message id=\"[^\"]*\">[^<]*<source>[^<]*</source>[^<]*<translation>[^<]*</translation>"
         messages "${content}")
  list(LENGTH messages count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${ts}: no finished message")
  endif()
  foreach(m IN LISTS messages)
    string(REGEX REPLACE "^<message id=\"([^\"]*)\">.*$" "\\1" id "${m}")
    string(REGEX REPLACE "^.*<translation>([^<]*)</translation>$" "\\1" text "${m}")
    foreach(pair IN ITEMS "&lt${sep}|<" "&gt${sep}|>" "&quot${sep}|\"" "&apos${sep}|'" "&amp${sep}|&")
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 entity)
      list(GET pair 1 char)
      string(REPLACE "${entity}" "${char}" text "${text}")
    endforeach()
    if(text MATCHES "&#")
      message(FATAL_ERROR "${ts}: ${id}: numeric character references are not supported")
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n" text "${text}")
    string(REPLACE "${sep}" ";" text "${text}")
    string(APPEND rows "    {\"${lang}\", \"${id}\", \"${text}\"},\n")
  endforeach()
endforeach()
set(out "// Generated from the translation files by gen_texts.cmake; do not edit.
#include \"ui/model/texts.h\"

namespace uimodel {

const std::vector<TextRow>& TextTable() {
  static const std::vector<TextRow> rows = {
${rows}  };
  return rows;
}

}  // namespace uimodel
")
# Unchanged content keeps the file's time, so nothing rebuilds for it.
file(WRITE ${OUT}.tmp "${out}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
