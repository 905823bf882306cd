# Programs written by `phase -o` simulate clean against their phase file, and the trace shows
# their arrivals and no fault; the same programs with one send word moved to another address do
# not simulate clean.   -DTOOL=path -DPHASE=file -DWORK=dir
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${TOOL}" phase "${PHASE}" -o "${WORK}/programs.json"
  RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "phase failed (${rc}): ${err}")
endif()
execute_process(COMMAND "${TOOL}" simulate "${PHASE}" --programs "${WORK}/programs.json"
                        --trace "${WORK}/trace.json"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "everything arrived")
  message(FATAL_ERROR "simulate --programs failed (${rc}): ${out}${err}")
endif()

file(READ "${WORK}/trace.json" trace)
string(JSON events GET "${trace}" traceEvents)
string(JSON event_count LENGTH "${events}")
set(arrivals 0)
math(EXPR last "${event_count} - 1")
foreach(i RANGE ${last})
  string(JSON category ERROR_VARIABLE missing GET "${events}" ${i} cat)
  if(category STREQUAL "arrival")
    math(EXPR arrivals "${arrivals} + 1")
  elseif(category STREQUAL "fault")
    message(FATAL_ERROR "a fault in the trace of a clean phase")
  endif()
endforeach()
if(arrivals EQUAL 0)
  message(FATAL_ERROR "no arrival in ${WORK}/trace.json")
endif()

# The first SEND word of the first tile: bits 3 to 20 hold its address; flipping bit 3 moves it.
file(READ "${WORK}/programs.json" programs)
string(REGEX MATCH "\"0x7[89a-f][0-9a-f]+\"" send "${programs}")
if(send STREQUAL "")
  message(FATAL_ERROR "no SEND word in ${WORK}/programs.json")
endif()
string(REGEX REPLACE "\"0x([0-9a-f]+)\"" "\\1" digits "${send}")
math(EXPR moved "0x${digits} ^ 8" OUTPUT_FORMAT HEXADECIMAL)
string(TOLOWER "${moved}" moved)
string(REPLACE "${send}" "\"${moved}\"" mutated "${programs}")
file(WRITE "${WORK}/mutated.json" "${mutated}")
execute_process(COMMAND "${TOOL}" simulate "${PHASE}" --programs "${WORK}/mutated.json"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT out MATCHES "WrongData")
  message(FATAL_ERROR "a moved send address went unnoticed (${rc}): ${out}${err}")
endif()
