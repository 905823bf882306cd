# A phase built with the progress bar shown and without it gives the same programs JSON, or the
# same refusal.   -DTOOL=path -DPHASE=file -DWORK=dir [-DEXTRA=a|b]
file(MAKE_DIRECTORY "${WORK}")
string(REPLACE "|" ";" extra "${EXTRA}")
foreach(mode always never)
  execute_process(COMMAND "${TOOL}" phase "${PHASE}" ${extra} --progress ${mode}
                          -o "${WORK}/${mode}.json"
    RESULT_VARIABLE rc_${mode} ERROR_VARIABLE err_${mode})
  # The refusal is the last line; the progress bar comes before it.
  string(REGEX MATCH "vessik-exchange: [^\n]*" message_${mode} "${err_${mode}}")
endforeach()
if(NOT rc_always STREQUAL rc_never OR NOT message_always STREQUAL message_never)
  message(FATAL_ERROR "with progress: ${rc_always} ${message_always}\n"
                      "without: ${rc_never} ${message_never}")
endif()
if(rc_never EQUAL 0)
  file(READ "${WORK}/always.json" always)
  file(READ "${WORK}/never.json" never)
  if(NOT always STREQUAL never)
    message(FATAL_ERROR "the programs differ: ${WORK}/always.json ${WORK}/never.json")
  endif()
elseif(message_never STREQUAL "")
  message(FATAL_ERROR "refused without a message: ${err_never}")
endif()
