# Writes OUT, a header naming the git revision of SOURCE (short hash and
# commit date), rewritten only when that changes so nothing rebuilds for
# nothing. A tree that is no git checkout gives the empty text.
execute_process(COMMAND git -C "${SOURCE}" log -1 "--format=%h · %ci"
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  set(revision "")
endif()
set(text "#pragma once\n\n// Generated at build time: the revision this program was built from.\nnamespace quillet {\ninline constexpr const char* BUILD_REVISION = \"${revision}\";\n}  // namespace quillet\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
