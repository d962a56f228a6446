# Warnings for project sources only; third-party headers are included as SYSTEM.
add_library(vexil_warnings INTERFACE)
target_compile_options(vexil_warnings INTERFACE -Wall -Wextra -Wno-format-zero-length)
if(VEXIL_WERROR)
  target_compile_options(vexil_warnings INTERFACE -Werror)
endif()
