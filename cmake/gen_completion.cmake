# Writes the bash completion script of the tool: `cmake -DPROGRAM=<quorix> -DOUTPUT=<file> -P`.
# The variables that change the tool's command tree are left out, so the script is the one that
# `quorix gen-completion` prints on a node.
unset(ENV{QUORIX_CLI_VERSION})
unset(ENV{QUORIX_CLI_SHOW_HIDDEN})
execute_process(COMMAND ${PROGRAM} gen-completion
  OUTPUT_FILE ${OUTPUT}.tmp
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} gen-completion failed: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
