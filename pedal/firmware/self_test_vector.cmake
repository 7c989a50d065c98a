# cmake -DMANIFEST=vectors/manifest.tsv -DVECTOR=NAME -DOUTPUT=self_test_vector.h -P this: the
# self-test's knob schedule, frame count and CRC-32 as C, from the test vectors' manifest.
file(STRINGS "${MANIFEST}" lines)
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^${VECTOR}\t")
    set(found "${line}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "no vector '${VECTOR}' in ${MANIFEST}")
endif()
string(REPLACE "\t" ";" fields "${found}")
list(GET fields 1 frames)
list(GET fields 2 crc)
list(GET fields 3 knobs)
list(GET fields 4 changes)
string(REPLACE ":" ", " knobs "${knobs}")
set(change_lines "")
string(REPLACE " " ";" changes "${changes}")
foreach(change IN LISTS changes)
  string(REGEX MATCH "^([0-9]+):(.*)$" matched "${change}")
  string(REPLACE ":" ", " values "${CMAKE_MATCH_2}")
  string(APPEND change_lines "    {${CMAKE_MATCH_1}u, {${values}}},\n")
endforeach()
file(WRITE "${OUTPUT}.new"
"/* Written by self_test_vector.cmake from the test vectors' manifest (${VECTOR}). */\n"
"static const KnobParams self_test_knobs = {${knobs}};\n"
"static const struct knob_change self_test_changes[] = {\n${change_lines}};\n"
"static const uint32_t self_test_frames = ${frames}u;\n"
"static const uint32_t self_test_crc = 0x${crc}u;\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
