# Writes the version stamp of one build: cmake -DSOURCE_DIR=... -DOUTPUT=... -P stamp.cmake
# Outside a git checkout, or without git, the commit values stay empty and
# the program shows them as "unknown".
string(TIMESTAMP build_time "%Y-%m-%dT%H:%M:%SZ" UTC)
set(commit_hash "")
set(commit_time "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  set(ENV{TZ} UTC)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                  RESULT_VARIABLE rc OUTPUT_VARIABLE full_hash ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND full_hash MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${full_hash}" 0 13 commit_hash)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} log -1 --no-show-signature --format=%cd
                            --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                    RESULT_VARIABLE rc OUTPUT_VARIABLE commit_time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT rc EQUAL 0)
      set(commit_time "")
    endif()
  endif()
endif()
set(text "// Generated at build time by cli/version/stamp.cmake.\n#include \"cli/version/version.h\"\n\nextern \"C\" const kestrova::version::Stamp kestrova_version_stamp = {\n    \"${build_time}\", \"${commit_hash}\", \"${commit_time}\"};\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
