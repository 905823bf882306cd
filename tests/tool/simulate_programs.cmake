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
# Parsing proves it is JSON; the events are counted by their text, which stays linear in size.
string(JSON event_count LENGTH "${trace}" traceEvents)
string(REGEX MATCHALL "\"cat\":\"arrival\"" arrivals "${trace}")
string(REGEX MATCHALL "\"cat\":\"fault\"" faults "${trace}")
if(arrivals STREQUAL "" OR NOT faults STREQUAL "")
  message(FATAL_ERROR "${WORK}/trace.json of a clean phase: no arrival, or a fault")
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
