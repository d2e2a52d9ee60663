# orvex_write_file_if_changed(<path> <text>): writes the text only when the
# file does not already hold it, so that what depends on it is not rebuilt.
# Also included by scripts run with cmake -P (panel-web/embed.cmake).
function(orvex_write_file_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
